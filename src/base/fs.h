// Files and folders with owner-only access, and writes that are never seen half-done.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvantis::base {

// Creates `dir` and every missing parent, new folders accessible to the owner only.
Status MakeDirsOwnerOnly(const std::string& dir);

// Writes `data` to an owner-only temporary file beside `path`, flushes it, and moves
// it over `path`. On failure the temporary is removed and `path` is untouched.
Status WriteFileAtomic(const std::string& path, std::string_view data);

// Like WriteFileAtomic, with the temporary named `path` + "." + this process's id +
// ".tmp" (a stale one of that name is replaced). Writers in this process take turns.
// Temporaries of `path` that writers now gone left behind go first (RemoveLeftTemporaries).
Status WriteFileAtomicPid(const std::string& path, std::string_view data);

// Removes the temporaries `path` + "." + id + ".tmp" of WriteFileAtomicPid whose writer is
// gone: its process no longer runs, or the temporary is older than kLeftTemporaryAge (ids
// are reused; a save takes far less). Our own process's, unless one of our writers is at
// work on it. Other files are left alone; a folder that cannot be listed has none.
Status RemoveLeftTemporaries(const std::string& path);
inline constexpr std::chrono::minutes kLeftTemporaryAge{10};

// Creates `path`, which must not exist yet, owner-only, and writes `data` to it. When it
// exists the error is kFileExists and the file is left alone; any other failure after the
// file was made removes it.
Status WriteNewFile(const std::string& path, std::string_view data);
inline const Sentinel kFileExists{"file_exists", "the file exists already"};

// The whole file. One larger than `limit` bytes is refused (code "too_large") without
// reading more than `limit` + 1 bytes of it; the memory taken follows the file's size.
Result<std::string> ReadFile(const std::string& path, size_t limit = SIZE_MAX);
bool FileExists(const std::string& path);

// One entry of a folder: its name and whether it is a folder (links followed).
struct DirEntry {
  std::string name;
  bool dir = false;
};
// The entries of `dir`, in no particular order; a folder that cannot be listed has none,
// and listing stops at the first entry that cannot be read.
std::vector<DirEntry> ListDir(const std::string& dir);
Status RemoveFile(const std::string& path);  // a missing file is not an error

// The platform's half of the atomic writers: write `data` to the new owner-only file `tmp`,
// flush it and move it over `path`; `tmp` is removed on failure.
namespace detail {
Status WriteVia(const std::string& path, const std::string& tmp, std::string_view data);
}  // namespace detail

// Opens `path` for appending, creating it owner-only when missing. Null on failure.
std::FILE* OpenAppendOwnerOnly(const std::string& path);

// Joins a name onto a directory with the platform's separator.
std::string JoinPath(std::string_view dir, std::string_view name);

// The path made absolute with the platform's rules; the input on failure.
std::string AbsolutePath(const std::string& path);

}  // namespace corvantis::base
