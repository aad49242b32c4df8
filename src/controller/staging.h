// A private folder for one file tool call: made on the first write under the inputs folder,
// owner-only, each file created new and owner-only, and the whole folder removed when the
// call ends, whatever its outcome.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvantis::controller {

class staged {
 public:
  // A folder named by 32 random hexadecimal digits under `inputsDir`, not made yet.
  explicit staged(const std::string& inputsDir);
  // Discards the folder with everything in it.
  ~staged();
  staged(const staged&) = delete;
  staged& operator=(const staged&) = delete;

  // Writes `data` to a new file named by 32 random hexadecimal digits + "." + `extension`
  // (the folder is made first, with its parents); gives its path.
  base::Result<std::string> write(std::string_view data, std::string_view extension);
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  bool made_ = false;
};

}  // namespace corvantis::controller
