// Test support: a fresh temporary folder removed at the end of the test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace corvantis::testing {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    for (;;) {
      auto p = std::filesystem::temp_directory_path() / ("corvantis-test-" + std::to_string(rd()));
      std::error_code ec;
      if (std::filesystem::create_directory(p, ec)) {
        // Private to this account, as a per-user runtime folder must be.
        std::filesystem::permissions(p, std::filesystem::perms::owner_all, ec);
        path_ = p.string();
        return;
      }
      if (ec) std::abort();
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace corvantis::testing
