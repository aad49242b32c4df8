// Child processes: start with pipes, write, read, wait with a bound, kill.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace corvantis::base {

enum class Stdio { Inherit, Pipe, Null };

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is the program; a name without a slash is looked up in PATH
  // Changes to the inherited environment: a value sets the variable, nothing removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::string dir;  // working folder; empty keeps ours
  Stdio in = Stdio::Inherit;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
  bool die_with_parent = false;   // the child is killed when this process ends
  bool new_process_group = false;
  // Windows: the arguments after the program go onto the command line as written, joined by
  // blanks, for programs that read their own command line (cmd.exe). Elsewhere ignored.
  bool raw_args = false;
  // POSIX: a guard program of ours with its first arguments (our executable and
  // kTreeGuardRole). The guard runs `argv` as its own child in a process group of its own
  // and ends that whole group when the child ends, when Kill or Terminate is called, and
  // when this process ends in any way; it implies die_with_parent. Empty: `argv` is our
  // direct child and only it is killed. Windows ignores it: there a child that dies with
  // its parent runs in a job that holds its whole tree.
  std::vector<std::string> tree_guard;
};

class Process {
 public:
  static Result<Process> Start(const ProcessOptions& opts);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();  // closes the pipes; does not wait for or kill the child

  int Pid() const;

  // Writes all of `data` to the child's standard input.
  Status Write(std::string_view data);
  void CloseStdin();
  // Reads what is available (blocking until something is); 0 at the end of the stream.
  Result<size_t> ReadStdout(char* buf, size_t n);
  Result<size_t> ReadStderr(char* buf, size_t n);
  // Like ReadStdout, but once the child has exited, reading goes on for at most `grace`:
  // then it gives 0 as at the end of the stream, although a descendant that outlived the
  // child may still hold the stream open.
  Result<size_t> ReadStdoutUntilExit(char* buf, size_t n, std::chrono::milliseconds grace);
  void CloseStdout();

  // Waits for the child's end and gives its exit code (128 + signal when killed).
  int Wait();
  // Waits at most `d`; nothing when the child still runs.
  std::optional<int> WaitFor(std::chrono::milliseconds d);
  // SIGKILL (on Windows TerminateProcess, and the whole job when it has one). With a tree
  // guard both end the child's whole process group at once.
  void Kill();
  void Terminate();  // SIGTERM (the same as Kill on Windows)

 private:
  struct Impl;
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct CommandOutput {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs a command to its end, feeding `input` and collecting both outputs. The child is
// killed when it outlives `limit`; the result then says so in an error.
Result<CommandOutput> RunCommand(ProcessOptions opts, std::string_view input = {},
                                 std::chrono::milliseconds limit = std::chrono::seconds(60));

// How a detached program is started on Windows (elsewhere both are the same: a session and
// process group of its own, no controlling terminal, adopted by init, no parent-death signal).
enum class Detach {
  // A new process group outside our job; when the job forbids leaving it, inside it.
  Program,
  // No console at all and outside our job, or not started: programs that must outlive us
  // (Roblox Studio, its launcher, the URL handler).
  Outside,
};

// Starts `program` with `args`, detached from us: no standard handles, its own process
// group, outside our job where the system allows; it is not waited for.
Status StartDetached(const std::string& program, const std::vector<std::string>& args,
                     Detach how = Detach::Program);

// The first argument that makes our executable a tree guard (see ProcessOptions::tree_guard):
//   corvantis --tree-guard PROGRAM [ARGS...]
// A hidden role: it is not in the usage text.
inline constexpr std::string_view kTreeGuardRole = "--tree-guard";

// The tree guard's work: runs `argv` (the program's path, then its arguments) and gives its
// exit code (128 + signal when it was killed). A start failure goes to the starter through
// descriptor 3 when the starter gave one.
int RunTreeGuard(const std::vector<std::string>& argv);

// This process's id.
int CurrentProcessID();

// Whether a process of this id runs now (an id the system would refuse counts as none).
bool ProcessRuns(int64_t pid);

// Our own executable's path, or the empty text when the system does not tell.
std::string SelfExecutable();

// The value of an environment variable, empty when unset.
std::string GetEnv(const char* name);

// This computer's name as the operating system reports it; empty when it does not.
std::string HostName();

}  // namespace corvantis::base
