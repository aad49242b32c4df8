#include "base/fs.h"

#include <mutex>

#include "base/crypto.h"
#include "base/process.h"

namespace corvantis::base {

Status WriteFileAtomic(const std::string& path, std::string_view data) {
  auto suffix = RandomBytes(6);
  if (!suffix) return Fail(suffix.error());
  return detail::WriteVia(path, path + ".tmp-" + HexLower(*suffix), data);
}

Status WriteFileAtomicPid(const std::string& path, std::string_view data) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  const std::string tmp = path + "." + std::to_string(CurrentProcessID()) + ".tmp";
  // A temporary left by a killed process of the same id goes first.
  if (auto removed = RemoveFile(tmp); !removed) return removed;
  return detail::WriteVia(path, tmp, data);
}

}  // namespace corvantis::base
