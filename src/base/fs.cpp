#include "base/fs.h"

#include <charconv>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/crypto.h"
#include "base/process.h"

namespace corvantis::base {
namespace {

// Writers through a pid-named temporary take turns, and so do the removers of left ones:
// while one of them holds this, no temporary of this process is half-written.
std::mutex& pidWriters() {
  static std::mutex mu;
  return mu;
}

std::filesystem::path u8(std::string_view s) { return std::filesystem::path(std::u8string(s.begin(), s.end())); }

std::string text(const std::u8string& s) { return std::string(s.begin(), s.end()); }

// The writer's id in `name` when it is `stem` + "." + decimal id + ".tmp".
std::optional<int64_t> writerOf(std::string_view name, std::string_view stem) {
  constexpr std::string_view kTmp = ".tmp";
  if (name.size() <= stem.size() + 1 + kTmp.size() || !name.starts_with(stem) || name[stem.size()] != '.' ||
      !name.ends_with(kTmp)) {
    return std::nullopt;
  }
  const std::string_view digits = name.substr(stem.size() + 1, name.size() - stem.size() - 1 - kTmp.size());
  if (digits.size() > 10) return std::nullopt;
  int64_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return pid;
}

Status removeLeft(const std::string& path) {
  const std::filesystem::path target = u8(path);
  const std::string stem = text(target.filename().u8string());
  if (stem.empty()) return Ok();
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  const int self = CurrentProcessID();
  const auto now = std::filesystem::file_time_type::clock::now();
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) return Ok();  // no folder, no temporaries
  std::optional<Error> failure;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = text(it->path().filename().u8string());
    const auto pid = writerOf(name, stem);
    if (!pid) continue;
    bool gone = *pid == self || !ProcessRuns(*pid);
    if (!gone) {
      std::error_code tec;
      const auto changed = std::filesystem::last_write_time(it->path(), tec);
      gone = !tec && now - changed > kLeftTemporaryAge;
    }
    if (!gone) continue;
    if (auto s = RemoveFile(text(it->path().u8string())); !s && !failure) failure = s.error();
  }
  if (failure) return Fail(*failure);
  return Ok();
}

}  // namespace

std::vector<DirEntry> ListDir(const std::string& dir) {
  std::vector<DirEntry> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(u8(dir), ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code dec;
    out.push_back(DirEntry{text(it->path().filename().u8string()), it->is_directory(dec)});
  }
  return out;
}

Status WriteFileAtomic(const std::string& path, std::string_view data) {
  auto suffix = RandomBytes(6);
  if (!suffix) return Fail(suffix.error());
  return detail::WriteVia(path, path + ".tmp-" + HexLower(*suffix), data);
}

Status WriteFileAtomicPid(const std::string& path, std::string_view data) {
  std::lock_guard lock(pidWriters());
  const std::string tmp = path + "." + std::to_string(CurrentProcessID()) + ".tmp";
  // Secrets must not outlive a killed writer: what such writers left goes first. The
  // save goes on when one cannot be removed; the next save tries again.
  (void)removeLeft(path);
  // A temporary left by a killed process of the same id goes first.
  if (auto removed = RemoveFile(tmp); !removed) return removed;
  return detail::WriteVia(path, tmp, data);
}

Status RemoveLeftTemporaries(const std::string& path) {
  std::lock_guard lock(pidWriters());
  return removeLeft(path);
}

}  // namespace corvantis::base
