// Recognising the Studio processes the host launched, and closing exactly one of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvantis::studio {

// One launch the host made: a cloud place (PlaceID set) or a place file (Path set).
struct Launch {
  std::string PlaceID;  // empty for a file launch
  std::string Path;     // empty for a cloud launch
  std::chrono::system_clock::time_point At;
};

// One running process of this user.
struct Running {
  uint32_t pid = 0;
  // Its creation time as the system keeps it (Windows: FILETIME ticks; Linux: clock ticks
  // since boot), compared as is to tell a reused process id apart.
  uint64_t startTicks = 0;
  std::chrono::system_clock::time_point startedAt;  // its creation time
  std::string command;  // its full command line (Linux: the arguments joined by JoinCommandLine)
  std::string image;    // the full path of its executable
};

// Splits a command line by the Windows rules (those of CommandLineToArgvW), the first element
// being the program name. An empty line gives no elements (where CommandLineToArgvW would
// answer our own executable's path).
std::vector<std::string> SplitCommandLine(std::string_view line);
// Joins arguments into a command line that SplitCommandLine gives back exactly. The program
// name (the first) cannot hold a quote when it starts with one or holds a blank: such quotes
// are left out.
std::string JoinCommandLine(const std::vector<std::string>& args);

// Whether a process with this command line, started at `startedAt`, came from `launch`:
// started from 2 s before to 120 s after it, with the launch's link or file among its
// arguments.
bool MatchesLaunch(const Launch& launch, std::string_view command, std::chrono::system_clock::time_point startedAt);

// This user's running processes whose executable is named `exe` (ignoring case); every one
// of this user's processes when `exe` is empty. Entries that cannot be read, or vanish while
// read, are left out. For processes of other names only the executable is read.
std::vector<Running> ListProcesses(std::string_view exe);

// A process younger than this may still replace its program (a fork about to exec): its
// executable is read at every listing.
inline constexpr std::chrono::seconds kProcessYoung{10};
// How long ProcessNames trusts what it read of an older process.
inline constexpr std::chrono::seconds kProcessTrust{30};

// ListProcesses for a caller that asks again every few seconds, such as a watch. Between
// listings it remembers which executable each process runs, so a listing reads the
// executable of only the processes it has not seen, the young ones, and those read more
// than kProcessTrust ago; the processes named `exe` are read in full every time. The price:
// a process that replaces its program when older than kProcessYoung is found up to
// kProcessTrust late. Where no process list is cheaper to keep (Windows) it lists afresh.
// Safe on many tasks at once.
class ProcessNames {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` defaults to the steady clock.
  explicit ProcessNames(Clock clock = {});
  std::vector<Running> List(std::string_view exe);

 private:
  struct Seen {
    uint64_t ino = 0;  // the process folder's inode number: a reused process id gets another
    std::chrono::steady_clock::time_point first, read;
    std::string image;  // empty when it cannot be read (another user's process)
    uint64_t pass = 0;  // the listing that last saw it
  };

  const Clock clock;
  std::mutex mu;
  std::unordered_map<uint32_t, Seen> seen;  // by process id
  uint64_t passes = 0;
};

// How long CloseLaunched waits for the asked process to end.
inline constexpr std::chrono::milliseconds kCloseWait{5000};

namespace detail {
// The platform's close of one listed process: checks that its id still names the process
// started at `p.startTicks`, asks it to close (Windows: its one main Studio window gets
// WM_CLOSE; elsewhere SIGTERM) and waits at most `wait` for its end. True when it ended.
bool CloseProcess(const Running& p, std::chrono::milliseconds wait);
}  // namespace detail

// Closes the one running Studio of `launch`: 1 when it was asked to close and ended within
// 5 s; 0 when none or more than one matches, its id was reused, or it did not end.
int CloseLaunched(const Launch& launch);

}  // namespace corvantis::studio
