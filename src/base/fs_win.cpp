/*
 * Windows versions of the same helpers, widening paths with Widen for the wide-character API.
 * Every file or folder made here gets the security attributes of an OwnerOnly object at creation,
 * and a null get() is treated as failure. The atomic writer fills a fresh temporary opened without
 * sharing, flushes it and moves it over the target. System failures become io_error with the step,
 * the path and SystemMessage's text.
 */
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <mutex>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/owner_only_win.h"
#include "base/wide_win.h"

namespace corvantis::base {
namespace {

Error sysError(std::string_view what, const std::string& path, DWORD code) {
  return Error("io_error", std::string(what) + " " + path + ": " + SystemMessage(code));
}

bool isDir(const std::wstring& p) {
  DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

Status MakeDirsOwnerOnly(const std::string& dir) {
  if (dir.empty()) return Fail("io_error", "no folder given");
  const std::wstring w = Widen(dir);
  if (isDir(w)) return Ok();
  const std::filesystem::path p(w);
  const auto parent = p.parent_path();
  // Recursion also stops at the root: for C:\a the parent is C:\, the root path, so no creation of
  // the drive root is tried.
  if (!parent.empty() && parent != p && parent != p.root_path()) {
    if (auto s = MakeDirsOwnerOnly(Narrow(parent.wstring())); !s) return s;
  }
  OwnerOnly sa;
  if (sa.get() == nullptr) return Fail("io_error", "cannot make an owner-only folder " + dir);
  // ERROR_ALREADY_EXISTS counts as success, so a folder made by someone else after the isDir check
  // does not fail the call.
  if (!CreateDirectoryW(w.c_str(), sa.get()) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return Fail(sysError("cannot create", dir, GetLastError()));
  }
  return Ok();
}

namespace detail {

// Writes `data` to the new owner-only file `tmp`, flushes it and moves it over `path`.
Status WriteVia(const std::string& path, const std::string& tmp, std::string_view data) {
  const std::wstring wtmp = Widen(tmp);
  OwnerOnly sa;
  if (sa.get() == nullptr) return Fail("io_error", "cannot make an owner-only file " + tmp);
  // Share mode 0 keeps other openers out while writing, and CREATE_NEW fails on an existing
  // temporary, so the file written is always one made here.
  HANDLE h = CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, sa.get(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(sysError("cannot create", tmp, GetLastError()));
  auto fail = [&](std::string_view what) {
    DWORD code = GetLastError();
    CloseHandle(h);
    DeleteFileW(wtmp.c_str());
    return Fail(sysError(what, tmp, code));
  };
  size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    // WriteFile takes a DWORD length, so 2.5 GiB goes in pieces of 1, 1 and 0.5 GiB, more if a
    // write is partial.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1 << 30));
    if (!::WriteFile(h, data.data() + done, chunk, &n, nullptr)) return fail("cannot write");
    done += n;
  }
  if (!FlushFileBuffers(h)) return fail("cannot flush");
  CloseHandle(h);
  // MOVEFILE_REPLACE_EXISTING lets the move take the place of an existing target;
  // MOVEFILE_WRITE_THROUGH makes the call return only once the move is on disk.
  if (!MoveFileExW(wtmp.c_str(), Widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD code = GetLastError();
    DeleteFileW(wtmp.c_str());
    return Fail(sysError("cannot replace", path, code));
  }
  return Ok();
}

}  // namespace detail

Status WriteNewFile(const std::string& path, std::string_view data) {
  const std::wstring wpath = Widen(path);
  OwnerOnly sa;
  if (sa.get() == nullptr) return Fail("io_error", "cannot make an owner-only file " + path);
  HANDLE h = CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, sa.get(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
      return Fail(Error::WithCause("file_exists", path + " exists already", kFileExists));
    }
    return Fail(sysError("cannot create", path, code));
  }
  size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1 << 30));
    if (!::WriteFile(h, data.data() + done, chunk, &n, nullptr)) {
      const DWORD code = GetLastError();
      CloseHandle(h);
      DeleteFileW(wpath.c_str());
      return Fail(sysError("cannot write", path, code));
    }
    done += n;
  }
  if (!CloseHandle(h)) {
    const DWORD code = GetLastError();
    DeleteFileW(wpath.c_str());
    return Fail(sysError("cannot close", path, code));
  }
  return Ok();
}

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  // The sharing flags let other processes read, write or delete the file meanwhile, so reading
  // does not stand in their way.
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(sysError("cannot open", path, GetLastError()));
  auto tooLarge = [&] {
    CloseHandle(h);
    return Fail("too_large", path + " is larger than " + std::to_string(limit) + " bytes");
  };
  std::string out;
  if (LARGE_INTEGER size{}; GetFileSizeEx(h, &size) && size.QuadPart > 0) {
    if (static_cast<uint64_t>(size.QuadPart) > limit) return tooLarge();
    out.reserve(static_cast<size_t>(size.QuadPart));
  }
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    // One byte past the limit tells a file that is too large.
    const size_t left = limit - out.size();
    // want stays at most 65536, so the DWORD cast cannot truncate; with limit 3 and 2 bytes read,
    // left is 1 and want is 2, enough to see a fourth byte.
    const size_t want = left >= sizeof buf ? sizeof buf : left + 1;
    if (!::ReadFile(h, buf, static_cast<DWORD>(want), &n, nullptr)) {
      DWORD code = GetLastError();
      CloseHandle(h);
      return Fail(sysError("cannot read", path, code));
    }
    if (n == 0) break;
    out.append(buf, n);
    if (out.size() > limit) return tooLarge();
  }
  CloseHandle(h);
  return out;
}

bool FileExists(const std::string& path) { return GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

Status RemoveFile(const std::string& path) {
  if (!DeleteFileW(Widen(path).c_str())) {
    DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) return Fail(sysError("cannot remove", path, code));
  }
  return Ok();
}

std::FILE* OpenAppendOwnerOnly(const std::string& path) {
  OwnerOnly sa;
  if (sa.get() == nullptr) return nullptr;
  // FILE_APPEND_DATA alone puts every write at the end; OPEN_ALWAYS opens or creates, and the
  // owner-only attributes apply only when it creates.
  HANDLE h = CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE, sa.get(),
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  // On success the descriptor owns the handle, and a later _close closes both; only when this
  // fails is the handle still ours to close.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return nullptr;
  }
  std::FILE* f = _fdopen(fd, "ab");
  if (f == nullptr) _close(fd);
  return f;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '\\' && out.back() != '/') out += '\\';
  out += name;
  return out;
}

std::string AbsolutePath(const std::string& path) {
  const std::wstring w = Widen(path);
  // A zero-size first call returns the length needed including the terminator; the second returns
  // the length written without it, which the resize keeps.
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring out(n, L'\0');
  n = GetFullPathNameW(w.c_str(), n, out.data(), nullptr);
  if (n == 0) return path;
  out.resize(n);
  while (out.size() > 3 && (out.back() == L'\\' || out.back() == L'/')) out.pop_back();
  return Narrow(out);
}

}  // namespace corvantis::base
