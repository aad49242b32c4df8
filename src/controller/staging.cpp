/*
 * Handles one call's private folder. The constructor only picks the path, and write makes the
 * folder on its first use and adds a new file on each call. The destructor removes the folder only
 * if write made it.
 */
#include "controller/staging.h"

#include <filesystem>

#include "base/fs.h"
#include "rnd/rnd.h"

namespace corvantis::controller {

staged::staged(const std::string& inputsDir) : dir_(base::JoinPath(inputsDir, rnd::Hex(16))) {}

staged::~staged() {
  if (!made_) return;
  std::error_code ec;
  // The error_code form keeps the destructor from throwing. A failed removal is ignored.
  std::filesystem::remove_all(dir_, ec);
}

base::Result<std::string> staged::write(std::string_view data, std::string_view extension) {
  if (!made_) {
    if (auto st = base::MakeDirsOwnerOnly(dir_); !st) return base::Fail(st.error());
    // `made_` is set only after success, so a failed make is tried again on the next write.
    made_ = true;
  }
  std::string path = base::JoinPath(dir_, rnd::Hex(16) + "." + std::string(extension));
  if (auto st = base::WriteNewFile(path, data); !st) return base::Fail(st.error());
  return path;
}

}  // namespace corvantis::controller
