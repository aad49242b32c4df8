/*
 * Runs child processes on Windows through CreateProcessW behind the same interface as the POSIX
 * code. Start builds anonymous pipes or NUL handles for the standard streams and passes only those
 * handles to the child. It creates the child suspended, puts it in a kill-on-close job when it
 * must die with us, and only then lets it run. The Impl behind each Process owns the process
 * handle, the job and our pipe ends, and closes them all on destruction. Reads, writes, waits and
 * kills then act on those handles.
 */
#include <windows.h>

#include <mutex>

#include "base/process.h"
#include "base/wide_win.h"

namespace corvantis::base {

struct Process::Impl {
  HANDLE process = nullptr;
  // Set only for die_with_parent; closing it, with Impl or when this process ends, ends every
  // process in the job.
  HANDLE job = nullptr;
  // Our ends of the pipes; nullptr where the stream is not piped or has been closed, which reads
  // treat as the end of the stream.
  HANDLE in = nullptr, out = nullptr, err = nullptr;
  DWORD pid = 0;
  std::mutex mu;

  ~Impl() {
    for (HANDLE h : {in, out, err, process, job}) {
      if (h != nullptr) CloseHandle(h);
    }
  }
};

namespace {

Error winError(std::string_view what, DWORD code = GetLastError()) {
  return Error("process_error", std::string(what) + ": " + SystemMessage(code));
}

// One argument quoted the way the C runtime splits a command line.
std::wstring quoteArg(const std::wstring& a) {
  // An argument without blanks, tabs, newlines or quotes goes as is, and an empty one becomes "".
  // Backslashes are doubled only before a quote or the closing quote: `a b"c\` becomes `"a
  // b\"c\\"`.
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

std::wstring commandLine(const std::string& program, const std::vector<std::string>& args, bool raw = false) {
  std::wstring line = quoteArg(Widen(program));
  // With raw set, the program is still quoted but the arguments are not, so the callee sees its
  // command line as written.
  for (const auto& a : args) line += L" " + (raw ? Widen(a) : quoteArg(Widen(a)));
  return line;
}

void closeHandle(HANDLE& h) {
  if (h != nullptr) CloseHandle(h);
  h = nullptr;
}

Result<size_t> readHandle(HANDLE h, char* buf, size_t n) {
  if (h == nullptr) return size_t{0};
  DWORD got = 0;
  if (!ReadFile(h, buf, static_cast<DWORD>(n), &got, nullptr)) {
    DWORD code = GetLastError();
    // A pipe whose writer has closed reports ERROR_BROKEN_PIPE; that is the end of the stream, not
    // a failure.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return size_t{0};
    return Fail(winError("read", code));
  }
  return static_cast<size_t>(got);
}

// The environment block with the given changes, sorted as Windows expects.
std::wstring environmentBlock(const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  std::vector<std::wstring> vars;
  if (wchar_t* env = GetEnvironmentStringsW()) {
    for (wchar_t* p = env; *p != L'\0'; p += wcslen(p) + 1) vars.emplace_back(p);
    FreeEnvironmentStringsW(env);
  }
  for (const auto& [k, v] : changes) {
    const std::wstring name = Widen(k);
    // Each change first drops every entry of that name, so changes apply in order and the last one
    // holds; the search for '=' starts at 1, so an entry whose name begins with '=' keeps that
    // sign in its name.
    std::erase_if(vars, [&](const std::wstring& e) {
      size_t eq = e.find(L'=', 1);
      return e.substr(0, eq) == name;
    });
    if (v) vars.push_back(name + L"=" + Widen(*v));
  }
  std::wstring block;
  for (const auto& v : vars) {
    block += v;
    block += L'\0';
  }
  // The block ends with an extra terminator after the last entry's own.
  block += L'\0';
  return block;
}

}  // namespace

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

Result<Process> Process::Start(const ProcessOptions& opts) {
  if (opts.argv.empty()) return Fail("process_error", "no program given");
  auto impl = std::make_unique<Impl>();
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE childIn = nullptr, childOut = nullptr, childErr = nullptr;
  auto cleanup = [&] {
    closeHandle(childIn);
    closeHandle(childOut);
    closeHandle(childErr);
  };
  // `ours` is made non-inheritable so the child holds only its own end; otherwise our write end of
  // its input would keep the child from ever seeing the end of the stream. In Inherit mode, a
  // missing or unduplicable handle of ours leaves the child's handle nullptr and still counts as
  // success.
  auto stdio = [&](Stdio mode, bool input, HANDLE& ours, HANDLE& theirs, DWORD std) -> bool {
    if (mode == Stdio::Pipe) {
      HANDLE r, w;
      if (!CreatePipe(&r, &w, &inherit, 0)) return false;
      ours = input ? w : r;
      theirs = input ? r : w;
      SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0);
    } else if (mode == Stdio::Null) {
      theirs = CreateFileW(L"NUL", input ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
      if (theirs == INVALID_HANDLE_VALUE) return false;
    } else {
      HANDLE h = GetStdHandle(std);
      if (h != nullptr && h != INVALID_HANDLE_VALUE &&
          DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &theirs, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        return true;
      }
      theirs = nullptr;
    }
    return true;
  };
  if (!stdio(opts.in, true, impl->in, childIn, STD_INPUT_HANDLE) ||
      !stdio(opts.out, false, impl->out, childOut, STD_OUTPUT_HANDLE) ||
      !stdio(opts.err, false, impl->err, childErr, STD_ERROR_HANDLE)) {
    auto e = winError("pipe");
    cleanup();
    return Fail(e);
  }

  // Only the three standard handles are inherited.
  std::vector<HANDLE> handles;
  // The attribute list limits inheritance to these handles, so no other inheritable handle of this
  // process reaches the child.
  for (HANDLE h : {childIn, childOut, childErr}) {
    if (h != nullptr) handles.push_back(h);
  }
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string attrBuf(size, '\0');
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  InitializeProcThreadAttributeList(attrs, 1, 0, &size);
  if (!handles.empty()) {
    UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                              handles.size() * sizeof(HANDLE), nullptr, nullptr);
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = childIn;
  si.StartupInfo.hStdOutput = childOut;
  si.StartupInfo.hStdError = childErr;
  si.lpAttributeList = attrs;

  std::wstring cmd = commandLine(opts.argv[0], {opts.argv.begin() + 1, opts.argv.end()}, opts.raw_args);
  std::wstring env = environmentBlock(opts.env);
  std::wstring dir = Widen(opts.dir);
  // CREATE_SUSPENDED keeps the child from running, and so from starting children of its own, until
  // it is in the job below.
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW | CREATE_SUSPENDED;
  if (opts.new_process_group) flags |= CREATE_NEW_PROCESS_GROUP;
  PROCESS_INFORMATION pi{};
  // Handles are inherited only when there is at least one to pass.
  BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, !handles.empty(), flags, env.data(),
                           dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  // Taken at once, before the calls below can change the last error.
  DWORD code = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  // The child has its own copies of its ends now; ours are closed so that the end of the stream
  // can reach each side.
  cleanup();
  if (!ok) return Fail(winError("cannot start " + opts.argv[0], code));
  if (opts.die_with_parent) {
    // The child lives in a job that ends when our handle to it closes, with us.
    impl->job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (impl->job != nullptr) {
      // If creating or setting up the job fails, the child still runs, only outside a job.
      SetInformationJobObject(impl->job, JobObjectExtendedLimitInformation, &info, sizeof info);
      AssignProcessToJobObject(impl->job, pi.hProcess);
    }
  }
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  impl->process = pi.hProcess;
  impl->pid = pi.dwProcessId;
  return Process(std::move(impl));
}

int Process::Pid() const { return static_cast<int>(impl_->pid); }

Status Process::Write(std::string_view data) {
  if (impl_->in == nullptr) return Fail("process_error", "standard input is closed");
  size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    // WriteFile takes a DWORD length, so data goes in pieces of at most 1 MiB, and partial writes
    // are resumed.
    if (!WriteFile(impl_->in, data.data() + done, static_cast<DWORD>(std::min<size_t>(data.size() - done, 1 << 20)),
                   &n, nullptr)) {
      return Fail(winError("write"));
    }
    done += n;
  }
  return Ok();
}

void Process::CloseStdin() { closeHandle(impl_->in); }
void Process::CloseStdout() { closeHandle(impl_->out); }
Result<size_t> Process::ReadStdout(char* buf, size_t n) { return readHandle(impl_->out, buf, n); }
Result<size_t> Process::ReadStderr(char* buf, size_t n) { return readHandle(impl_->err, buf, n); }
// A child that dies with us runs in a job, and Kill ends the whole job, so no descendant
// keeps the stream open past it.
Result<size_t> Process::ReadStdoutUntilExit(char* buf, size_t n, std::chrono::milliseconds) {
  return readHandle(impl_->out, buf, n);
}

int Process::Wait() {
  WaitForSingleObject(impl_->process, INFINITE);
  DWORD code = 0;
  // The exit code is the child's own or, after Kill or Terminate, 1; there is no 128 + signal
  // mapping here.
  GetExitCodeProcess(impl_->process, &code);
  return static_cast<int>(code);
}

std::optional<int> Process::WaitFor(std::chrono::milliseconds d) {
  if (WaitForSingleObject(impl_->process, static_cast<DWORD>(d.count())) != WAIT_OBJECT_0) return std::nullopt;
  return Wait();
}

void Process::Kill() {
  // The job holds the child's whole tree.
  if (impl_->job != nullptr) TerminateJobObject(impl_->job, 1);
  TerminateProcess(impl_->process, 1);
}
void Process::Terminate() { TerminateProcess(impl_->process, 1); }

Status StartDetached(const std::string& program, const std::vector<std::string>& args, Detach how) {
  std::wstring cmd = commandLine(program, args);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Outside our job when the job allows it; otherwise in it, as a last resort. A program that
  // must outlive us is started outside the job or not at all.
  std::vector<DWORD> tries{CREATE_BREAKAWAY_FROM_JOB | CREATE_NEW_PROCESS_GROUP, CREATE_NEW_PROCESS_GROUP};
  if (how == Detach::Outside) tries = {DETACHED_PROCESS | CREATE_BREAKAWAY_FROM_JOB};
  for (DWORD flags : tries) {
    if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi)) {
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
      return Ok();
    }
  }
  // The error reflects the last try's failure.
  return Fail(winError("cannot start " + program));
}

int RunTreeGuard(const std::vector<std::string>& argv) {
  if (argv.empty()) return 2;
  // Windows keeps a tree in a job: the guard only runs the program in one and waits.
  ProcessOptions o;
  o.argv = argv;
  // The job, closed when the guard exits, takes the whole tree with it; the standard streams are
  // inherited.
  o.die_with_parent = true;
  auto p = Process::Start(o);
  if (!p) return 127;
  return p->Wait();
}

int CurrentProcessID() { return static_cast<int>(GetCurrentProcessId()); }

bool ProcessRuns(int64_t pid) {
  if (pid <= 0 || pid > 0xFFFFFFFFll) return false;
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;  // it runs, out of our reach
  // A process handle is signalled once the process ends, so a zero-wait timeout means it still
  // runs.
  const bool runs = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return runs;
}

std::string SelfExecutable() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  // A result equal to the buffer size means the path was cut off, and that is treated like no
  // answer.
  if (n == 0 || n >= buf.size()) return "";
  buf.resize(n);
  return Narrow(buf);
}

std::string HostName() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  if (!::GetComputerNameW(buf, &n)) return "";
  // On success n holds the length without the terminator.
  return Narrow(std::wstring_view(buf, n));
}

std::string GetEnv(const char* name) {
  const std::wstring w = Widen(name);
  // The first call gives the size including the terminator and the second the length without it;
  // an empty value and an unset variable both give empty.
  DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) return "";
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(w.c_str(), v.data(), n);
  v.resize(n);
  return Narrow(v);
}

}  // namespace corvantis::base
