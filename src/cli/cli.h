// The command line: picks the process role from the arguments and gives the exit code.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis::cli {

// Exit codes of every role.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitAnotherHost = 3;

// The process arguments without the program name; returns the exit code.
int Main(const std::vector<std::string>& args);

// The standard streams a role writes to; tests give their own.
struct IO {
  std::ostream& out;
  std::ostream& err;
  std::istream& in;
};

int Run(const std::vector<std::string>& args, IO io);

// The usage text, byte for byte.
std::string_view Usage();

// Borrows the parent's console when our output has nowhere to go (a no-op on POSIX).
void AttachConsole();

}  // namespace corvantis::cli
