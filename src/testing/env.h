// Test support: set or unset environment variables for one scope.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include "base/process.h"
#include "base/wide_win.h"
#endif

namespace corvantis::testing {

// Each Set records the variable's earlier value, and the destructor puts all of them back.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    // Restoring in reverse order means a name Set twice ends at its value from before the first
    // Set.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }
  ScopedEnv& Set(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
    const std::string old = base::GetEnv(name.c_str());
    // On Windows an empty value is recorded as unset, so a variable that held an empty string
    // comes back unset.
    saved_.emplace_back(name, old.empty() ? std::nullopt : std::optional<std::string>(old));
#else
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
#endif
    apply(name, value);
    return *this;
  }

 private:
  // On Windows, _wputenv_s with an empty value removes the variable, which is how nullopt unsets
  // it.
  static void apply(const std::string& name, const std::optional<std::string>& v) {
#ifdef _WIN32
    ::_wputenv_s(base::Widen(name).c_str(), v ? base::Widen(*v).c_str() : L"");
#else
    // An overwrite flag of 1 makes setenv replace any existing value.
    if (v) {
      ::setenv(name.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
#endif
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace corvantis::testing
