/*
 * POSIX versions of the declared file helpers; each call opens and closes its own descriptor and
 * keeps no shared state. Files get mode 0600 and folders 0700 only when created, so existing ones
 * keep theirs. The atomic writer fills a fresh temporary, syncs it and renames it over the target.
 * System failures become io_error with the step, the path and the strerror text.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/crypto.h"
#include "base/fs.h"

namespace corvantis::base {
namespace {

Error sysError(std::string_view what, const std::string& path, int err) {
  return Error("io_error", std::string(what) + " " + path + ": " + std::strerror(err));
}

}  // namespace

Status MakeDirsOwnerOnly(const std::string& dir) {
  if (dir.empty()) return Fail("io_error", "no folder given");
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail("io_error", "not a folder: " + dir);
  }
  // Parents come first: for a/b/c the calls go a, a/b, a/b/c, stopping at an empty parent or at
  // the root, whose parent equals itself.
  std::string parent = std::filesystem::path(dir).parent_path().string();
  if (!parent.empty() && parent != dir) {
    if (auto s = MakeDirsOwnerOnly(parent); !s) return s;
  }
  // EEXIST counts as success, so a path that appears after the stat does not fail the call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(sysError("cannot create", dir, errno));
  return Ok();
}

namespace detail {

// Writes `data` to the new owner-only file `tmp`, flushes it and moves it over `path`.
Status WriteVia(const std::string& path, const std::string& tmp, std::string_view data) {
  // O_EXCL refuses an existing temporary, so the file written is always one this call created with
  // 0600.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(sysError("cannot create", tmp, errno));
  auto fail = [&](std::string_view what) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(sysError(what, tmp, err));
  };
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write");
    }
    done += static_cast<size_t>(n);
  }
  // The data is on disk before the rename, so the target never names a file whose content is not
  // yet stored.
  if (::fsync(fd) != 0) return fail("cannot flush");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(sysError("cannot close", tmp, err));
  }
  // On failure, as when the target is a folder, the temporary is removed and the target keeps its
  // content.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(sysError("cannot replace", path, err));
  }
  return Ok();
}

}  // namespace detail

Status WriteNewFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // kFileExists is the cause, so callers can match this case apart from other failures.
    if (errno == EEXIST) return Fail(Error::WithCause("file_exists", path + " exists already", kFileExists));
    return Fail(sysError("cannot create", path, errno));
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return Fail(sysError("cannot write", path, err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return Fail(sysError("cannot close", path, err));
  }
  return Ok();
}

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(sysError("cannot open", path, errno));
  std::string out;
  struct stat st {};
  // The size serves only the early refusal and the reservation; reading runs to end of file, so
  // growing files and pipes reporting size 0 are still held to the limit.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size > limit) {
      ::close(fd);
      return Fail("too_large", path + " is larger than " + std::to_string(limit) + " bytes");
    }
    out.reserve(static_cast<size_t>(size));
  }
  char buf[65536];
  for (;;) {
    // One byte past the limit tells a file that is too large.
    const size_t left = limit - out.size();
    // With limit 10 and nothing read, left is 10 and want is 11, so an 11-byte file yields 11
    // bytes and the check below refuses it. left never wraps, since any read that pushes out past
    // the limit returns.
    const size_t want = left >= sizeof buf ? sizeof buf : left + 1;
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(sysError("cannot read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) {
      ::close(fd);
      return Fail("too_large", path + " is larger than " + std::to_string(limit) + " bytes");
    }
  }
  ::close(fd);
  return out;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(sysError("cannot remove", path, errno));
  return Ok();
}

std::FILE* OpenAppendOwnerOnly(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "a");
  if (f == nullptr) ::close(fd);
  return f;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return path;
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace corvantis::base
