/*
 * Implements the tools that read local files or fetch loopback links and answer with what they
 * saw: byte count, SHA-256 as lowercase hex, octal permission bits and a fresh asset id.
 * StoreImage and OpenCloudInvoke go through readFile, which stats the path before reading it
 * whole. UploadImage first checks every link with loopbackLink, then GETs each one over httplib
 * with a size cap. Structured answers carry the same JSON twice, as the text block and as
 * structuredContent. The asset id counter is the only state shared across calls.
 */
#include "files.h"

#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/fs.h"

namespace fakestudio {
namespace {

namespace base = corvantis::base;
using namespace std::chrono_literals;

// How long a fetch of upload_image may take to connect, and then between bytes.
constexpr auto kFetchTimeLimit = 5s;
// The most one fetched image may hold.
constexpr size_t kFetchLimit = size_t{64} << 20;

// Asset ids rise over the life of the server, across tools.
std::string nextAssetID() {
  static std::atomic<int64_t> last = 0;
  return "rbxassetid://" + std::to_string(++last);
}

std::string sha256Hex(std::string_view data) { return base::HexLower(base::DigestBytes(base::Sha256(data))); }

// The permission bits of `path` in octal ("0600"); nothing when it cannot be looked at.
std::optional<std::string> modeOf(const std::string& path, bool& regular) {
  struct stat st {};
  // stat follows symbolic links, so a link reports its target's type and mode. A missing path
  // gives nothing and leaves `regular` untouched.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  regular = S_ISREG(st.st_mode);
  char out[16];
  // Only the permission, setuid, setgid and sticky bits are kept, padded to four octal digits: a
  // regular file of mode 0100644 gives "0644".
  std::snprintf(out, sizeof out, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return out;
}

// A file read whole, with its permission bits and its folder's.
struct ReadFile {
  std::string data;
  std::string mode;
  std::string dirMode;
};

// Reads the file at `path`; the error text of the answer when it is not there or unreadable.
std::optional<ReadFile> readFile(const std::string& path, std::string& error) {
  bool regular = false;
  std::optional<std::string> mode = modeOf(path, regular);
  // A directory or any other non-regular path is reported as missing, and so is an empty path.
  if (path.empty() || !mode || !regular) {
    error = "No file at " + path;
    return std::nullopt;
  }
  auto data = base::ReadFile(path);
  if (!data) {
    error = "Cannot read " + path + ": " + data.error().message();
    return std::nullopt;
  }
  // A bare file name has no parent, so its folder is the current directory: "a.png" gives ".". The
  // folder's mode is empty text when it cannot be stat'd, and that does not fail the read.
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (folder.empty()) folder = ".";
  bool dirRegular = false;
  return ReadFile{std::move(*data), std::move(*mode), modeOf(folder, dirRegular).value_or("")};
}

// The answer of a tool whose structured content is also its text.
Value::Object structured(Value content) {
  // The text block is the dump of `content`, so a client that reads only text still sees every
  // field.
  Value::Object answer = toolAnswer(content.Dump(), false);
  answer.emplace("structuredContent", std::move(content));
  return answer;
}

// A link upload_image may fetch: http://127.0.0.1:PORT/PATH, the path of printable ASCII
// without blanks, backslashes or a fragment.
struct LoopbackLink {
  int port = 0;
  std::string target;
};

std::optional<LoopbackLink> loopbackLink(std::string_view link) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!link.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = link.substr(kPrefix.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash > 5) return std::nullopt;
  int port = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + slash, port);
  // from_chars must use every character before the slash: "8080/x" gives port 8080 and target
  // "/x", while "80a/x" or "0/x" is refused.
  if (ec != std::errc() || p != rest.data() + slash || port < 1 || port > 65535) return std::nullopt;
  const std::string_view target = rest.substr(slash);
  // Control bytes, blanks, DEL and bytes outside ASCII are refused whether char is signed or not:
  // as signed they are negative, as unsigned they are at least 0x7f. A backslash or '#' is refused
  // too.
  for (char c : target) {
    if (c <= ' ' || c >= 0x7f || c == '\\' || c == '#') return std::nullopt;
  }
  return LoopbackLink{port, std::string(target)};
}

}  // namespace

Value::Object StoreImage(const Value& args) {
  const std::string path = stringArg(args, "filePath");
  std::string error;
  std::optional<ReadFile> file = readFile(path, error);
  if (!file) return toolAnswer(error, true);
  return structured(obj({{"tool", str("store_image")},
                         {"assetId", str(nextAssetID())},
                         {"filePath", str(path)},
                         {"bytes", num(static_cast<int64_t>(file->data.size()))},
                         {"sha256", str(sha256Hex(file->data))},
                         {"mode", str(file->mode)},
                         {"dirMode", str(file->dirMode)}}));
}

Value::Object UploadImage(const Value& args) {
  const Value* paths = args.Find("imagePaths");
  if (paths == nullptr || !paths->IsArray() || paths->AsArray().empty()) {
    return toolAnswer("upload_image needs imagePaths, a list of links", true);
  }
  // Every link is looked at before any is fetched.
  std::vector<std::pair<std::string, LoopbackLink>> links;
  for (const Value& p : paths->AsArray()) {
    std::optional<LoopbackLink> link = p.IsString() ? loopbackLink(p.AsString()) : std::nullopt;
    // The first entry that is not a string or not a loopback link fails the whole call. A string
    // is quoted as given, and any other value as its JSON.
    if (!link) return toolAnswer("Not a loopback link: " + (p.IsString() ? p.AsString() : p.Dump()), true);
    // Reached only for strings, since every other entry returned above.
    links.emplace_back(p.AsString(), std::move(*link));
  }

  Value::Array images;
  std::string text;
  for (const auto& [url, link] : links) {
    httplib::Client client("127.0.0.1", link.port);
    // Each link gets its own client, with the same limit on connecting, reading and writing.
    client.set_connection_timeout(kFetchTimeLimit);
    client.set_read_timeout(kFetchTimeLimit);
    client.set_write_timeout(kFetchTimeLimit);
    std::string body;
    bool tooBig = false;
    // The receiver stops the transfer by returning false as soon as the next chunk would pass 64
    // MiB. The chunk that would cross the limit is not kept.
    httplib::Result res = client.Get(link.target, [&](const char* data, size_t n) {
      tooBig = body.size() + n > kFetchLimit;
      if (!tooBig) body.append(data, n);
      return !tooBig;
    });
    // Checked before the result because a transfer the receiver cancelled also comes back as a
    // failed result, and would otherwise be reported as a fetch error.
    if (tooBig) return toolAnswer("The image at " + url + " is over 64 MiB", true);
    if (!res) return toolAnswer("Could not fetch " + url + ": " + httplib::to_string(res.error()), true);
    // Any status but 200 fails the call, and images fetched before it are left out of the answer.
    if (res->status != 200) {
      return toolAnswer(url + " answered HTTP " + std::to_string(res->status), true);
    }
    // Ids are taken only after a fetch succeeds, so the text has one "URL -> id" line per link, in
    // the order given.
    const std::string asset = nextAssetID();
    images.push_back(obj({{"url", str(url)},
                          {"status", num(res->status)},
                          {"contentType", str(res->get_header_value("Content-Type"))},
                          {"bytes", num(static_cast<int64_t>(body.size()))},
                          {"sha256", str(sha256Hex(body))},
                          {"assetId", str(asset)}}));
    if (!text.empty()) text += '\n';
    text += url + " -> " + asset;
  }
  Value::Object answer = toolAnswer(std::move(text), false);
  answer.emplace("structuredContent", obj({{"tool", str("upload_image")}, {"images", arr(std::move(images))}}));
  return answer;
}

Value::Object OpenCloudInvoke(const Value& args) {
  Value::Array files;
  if (const Value* given = args.Find("files"); given != nullptr && !given->IsNull()) {
    // A missing or null files member gives an empty list; any other value that is not a list fails
    // the call.
    if (!given->IsArray()) return toolAnswer("files must be a list of {name, path, contentType}", true);
    size_t i = 0;
    for (const Value& f : given->AsArray()) {
      const Value* path = f.Find("path");
      // i counts entries so that the error names the first bad one, e.g. "files[2] names no path".
      if (!f.IsObject() || path == nullptr || !path->IsString()) {
        return toolAnswer("files[" + std::to_string(i) + "] names no path", true);
      }
      std::string error;
      std::optional<ReadFile> file = readFile(path->AsString(), error);
      // A file that cannot be read fails the whole call, even when earlier entries were read.
      if (!file) return toolAnswer(error, true);
      // name and contentType become empty text when missing; path is echoed as the JSON string
      // given.
      files.push_back(obj({{"name", str(stringArg(f, "name"))},
                           {"path", *path},
                           {"contentType", str(stringArg(f, "contentType"))},
                           {"bytes", num(static_cast<int64_t>(file->data.size()))},
                           {"sha256", str(sha256Hex(file->data))},
                           {"mode", str(file->mode)}}));
      ++i;
    }
  }
  // Members are copied as given, whatever their type, and absent ones become JSON null; none of
  // them is checked.
  auto member = [&](std::string_view key) {
    const Value* v = args.Find(key);
    return v != nullptr ? *v : Value::Null();
  };
  return structured(obj({{"tool", str("open_cloud_invoke")},
                         {"method", member("method")},
                         {"endpoint", member("endpoint")},
                         {"body", member("body")},
                         {"scopes", member("scopes")},
                         {"files", arr(std::move(files))}}));
}

}  // namespace fakestudio
