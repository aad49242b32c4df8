#include "credentials/credentials.h"

#include <filesystem>

#include "base/base64.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/record.h"

namespace corvantis::credentials {
namespace {

constexpr int64_t kFormatVersion = 1;

// The file's form.
struct File {
  int64_t version = 0;
  std::string server, privateKey, publicKey;
  std::optional<Paired> paired;
};
constexpr auto Fields(base::Tag<File>) {
  using T = File;
  return std::tuple{base::Field{"version", &T::version}, base::Field{"server", &T::server},
                    base::Field{"privateKey", &T::privateKey}, base::Field{"publicKey", &T::publicKey},
                    base::Field{"paired", &T::paired}};
}

// The bytes of the first PEM block in `text`, whatever its type; nothing when none.
std::optional<std::string> firstPEMBlock(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  size_t from = 0;
  while (true) {
    size_t begin = text.find(kBegin, from);
    if (begin == std::string_view::npos) return std::nullopt;
    from = begin + kBegin.size();
    // The marker must start a line.
    if (begin != 0 && text[begin - 1] != '\n') continue;
    size_t type_end = text.find(kDashes, from);
    size_t line_end = text.find('\n', from);
    if (type_end == std::string_view::npos || (line_end != std::string_view::npos && line_end < type_end)) continue;
    std::string_view type = text.substr(from, type_end - from);
    if (line_end == std::string_view::npos) return std::nullopt;
    std::string end_marker = "-----END " + std::string(type) + "-----";
    size_t end = text.find(end_marker, line_end);
    if (end == std::string_view::npos) continue;
    std::string_view body = text.substr(line_end + 1, end - line_end - 1);
    // Header lines ("Name: value") may precede the base64 text, ended by a blank line.
    if (size_t colon = body.find(':'); colon != std::string_view::npos) {
      size_t blank = body.find("\n\n");
      if (blank == std::string_view::npos) blank = body.find("\r\n\r\n");
      if (blank == std::string_view::npos) continue;
      size_t start = body.find_first_not_of("\r\n", blank);
      body = start == std::string_view::npos ? std::string_view() : body.substr(start);
    }
    std::string b64;
    for (char c : body) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') b64 += c;
    }
    auto bytes = base::Base64Decode(b64, base::B64::Std);
    if (!bytes) continue;
    return bytes;
  }
}

base::Error notJSON(const base::Error& cause) { return base::Error::Wrap("credentials are not JSON", cause); }

}  // namespace

base::Result<Credentials> New(std::string_view server) {
  auto key = base::Ed25519Generate();
  if (!key) return base::Fail(key.error());
  Credentials c;
  c.Server = std::string(server);
  c.PublicKey = base::Base64Encode(key->public_key, base::B64::RawURL);
  c.Key = std::move(*key);
  return c;
}

base::Result<Credentials> Load(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    if (!base::FileExists(path)) return base::Fail(kNoCredentials);
    return base::Fail(text.error());
  }
  auto j = base::ParseJson(*text);
  if (!j) return base::Fail(notJSON(j.error()));
  if (!j->is_object()) return base::Fail(notJSON(base::Error("invalid_json", "the value is not a JSON object")));

  File f;
  if (auto s = base::ReadRecord(*j, f); !s) return base::Fail(notJSON(s.error()));

  if (f.version != kFormatVersion || f.server.empty()) return base::Fail("credentials have an unknown version");
  auto der = firstPEMBlock(f.privateKey);
  if (!der) return base::Fail("credentials hold no PEM key");
  auto key = base::Ed25519FromPKCS8(*der);
  if (!key) return base::Fail(base::Error::Wrap("credentials key", key.error()));
  if (!*key) return base::Fail("credentials key is not Ed25519");
  if (base::Base64Encode((*key)->public_key, base::B64::RawURL) != f.publicKey) {
    return base::Fail("credentials public key does not match the private key");
  }
  if (f.paired && (f.paired->HostID.empty() || f.paired->ControlToken.size() < 32 || f.paired->RobloxUserID.empty())) {
    return base::Fail("credentials pairing is incomplete");
  }
  Credentials c;
  c.Server = std::move(f.server);
  c.Key = std::move(**key);
  c.PublicKey = std::move(f.publicKey);
  c.Paired = std::move(f.paired);
  return c;
}

base::Result<std::string> Marshal(const Credentials& c) {
  auto pem = base::Ed25519ToPEM(c.Key);
  if (!pem) return base::Fail(pem.error());
  const base::Json j = base::WriteRecord(File{kFormatVersion, c.Server, *pem, c.PublicKey, c.Paired});
  return base::DumpIndented(j) + "\n";
}

base::Status Save(const std::string& path, const Credentials& c) {
  auto text = Marshal(c);
  if (!text) return base::Fail(text.error());
  return WriteAtomic(path, *text);
}

base::Status Forget(const std::string& path) {
  auto removed = base::RemoveFile(path);
  auto left = base::RemoveLeftTemporaries(path);
  return removed ? left : removed;
}

base::Status RemoveLeftTemporaries(const std::string& path) { return base::RemoveLeftTemporaries(path); }

base::Status WriteAtomic(const std::string& path, std::string_view bytes) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    if (auto s = base::MakeDirsOwnerOnly(dir); !s) return s;
  }
  return base::WriteFileAtomicPid(path, bytes);
}

}  // namespace corvantis::credentials
