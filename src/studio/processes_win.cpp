// This user's processes from a Toolhelp snapshot, and closing one through its Studio window.
#include <windows.h>
#include <tlhelp32.h>

#include <cstring>
#include <vector>

#include "base/text.h"
#include "base/wide_win.h"
#include "studio/launch.h"

namespace corvantis::studio {

namespace {

// ProcessCommandLineInformation: MinGW's winternl.h has no name for it.
constexpr ULONG kProcessCommandLineInformation = 60;
// Bytes handed to the command-line query, which writes a CountedString header followed by the text
// it points to; commandLine accepts only text that lies inside this buffer.
constexpr ULONG kCommandLineBuffer = 65536;
// Wide characters offered to QueryFullProcessImageNameW; the call writes back the count it
// actually used, which imagePath then trims to.
constexpr DWORD kImagePathChars = 32768;
// 100 ns ticks from 1601 to 1970.
constexpr uint64_t kUnixEpochTicks = 116444736000000000ull;

// Laid out like the header the query writes first; commandLine copies it out with memcpy, so the
// byte buffer's alignment does not matter.
struct CountedString {  // UNICODE_STRING
  USHORT Length;
  USHORT MaximumLength;
  PWSTR Buffer;
};

using QueryFn = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

// Looks up NtQueryInformationProcess in ntdll once, in a function-local static. A null result,
// when the module or the export is missing, makes every command line unreadable, so ListProcesses
// then lists nothing.
QueryFn queryInformation() {
  static const QueryFn fn = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return QueryFn{};
    return reinterpret_cast<QueryFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationProcess")));
  }();
  return fn;
}

// Owns one kernel handle and closes it on scope exit, so each early return in the readers below
// releases what it opened. Copying is deleted, so a handle is never closed twice. Both null and
// INVALID_HANDLE_VALUE test as no handle.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (h_ != nullptr) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

// The user SID of a process's token, as bytes; empty when it cannot be read.
std::vector<BYTE> tokenUser(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  Handle held(token);
  // The first call only reports the needed size in n; a size of zero means the token could not be
  // queried.
  DWORD n = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &n);
  if (n == 0) return {};
  std::vector<BYTE> buf(n);
  if (!GetTokenInformation(token, TokenUser, buf.data(), n, &n)) return {};
  return buf;
}

// An unreadable SID on either side counts as another user. So when our own token cannot be read,
// every process is skipped and ListProcesses returns an empty list.
bool sameUser(HANDLE process, const std::vector<BYTE>& me) {
  if (me.empty()) return false;
  const std::vector<BYTE> them = tokenUser(process);
  if (them.empty()) return false;
  return EqualSid(reinterpret_cast<const TOKEN_USER*>(them.data())->User.Sid,
                  reinterpret_cast<const TOKEN_USER*>(me.data())->User.Sid) != FALSE;
}

// FILETIME holds 100 ns ticks since 1601, split into two 32-bit halves. Joined, they also tell a
// process apart from a later one that reuses its pid, which CloseProcess relies on.
bool creationTicks(HANDLE process, uint64_t& ticks) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return false;
  ticks = (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  return true;
}

// False when the query is unavailable or fails. A zero-length command line is accepted as empty. A
// nonzero one whose Buffer points outside buf is refused, because only the bytes inside buf were
// filled.
bool commandLine(HANDLE process, std::string& out) {
  const QueryFn query = queryInformation();
  if (query == nullptr) return false;
  std::vector<unsigned char> buf(kCommandLineBuffer);
  ULONG got = 0;
  if (query(process, kProcessCommandLineInformation, buf.data(), kCommandLineBuffer, &got) < 0) return false;
  CountedString s;
  std::memcpy(&s, buf.data(), sizeof s);
  const auto* begin = reinterpret_cast<const unsigned char*>(s.Buffer);
  if (s.Length == 0 || begin < buf.data() || begin + s.Length > buf.data() + buf.size()) {
    out.clear();
    return s.Length == 0;
  }
  out = base::Narrow(std::wstring_view(s.Buffer, s.Length / sizeof(wchar_t)));
  return true;
}

// Returns empty when the path cannot be read; ListProcesses still lists the process in that case.
std::string imagePath(HANDLE process) {
  std::wstring buf(kImagePathChars, L'\0');
  DWORD n = kImagePathChars;
  if (!QueryFullProcessImageNameW(process, 0, buf.data(), &n)) return "";
  buf.resize(n);
  return base::Narrow(buf);
}

// The top-level visible windows of `pid` titled as Studio's main window.
struct WindowSearch {
  DWORD pid;
  std::vector<HWND> found;
};

// EnumWindows callback that always returns TRUE, so every top-level window is visited. It keeps
// the visible windows of s->pid whose title is exactly "Roblox Studio" or ends in " - Roblox
// Studio", such as "A Place - Roblox Studio".
BOOL CALLBACK collectWindow(HWND w, LPARAM param) {
  auto* s = reinterpret_cast<WindowSearch*>(param);
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  if (pid != s->pid || !IsWindowVisible(w)) return TRUE;
  wchar_t title[512];
  const int n = GetWindowTextW(w, title, 512);
  const std::string t = base::Narrow(std::wstring_view(title, n > 0 ? static_cast<size_t>(n) : 0));
  if (t == "Roblox Studio" || t.ends_with(" - Roblox Studio")) s->found.push_back(w);
  return TRUE;
}

}  // namespace

// Walks one Toolhelp snapshot. An empty exe keeps every name; otherwise names compare ASCII
// case-insensitively, so robloxstudiobeta.EXE matches. It drops processes that cannot be opened,
// that belong to another user, or whose start time or command line cannot be read.
std::vector<Running> ListProcesses(std::string_view exe) {
  std::vector<Running> out;
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return out;
  const std::vector<BYTE> me = tokenUser(GetCurrentProcess());
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snapshot.get(), &e); more; more = Process32NextW(snapshot.get(), &e)) {
    if (!exe.empty() && !base::EqualFoldASCII(base::Narrow(e.szExeFile), exe)) continue;
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID));
    if (!process || !sameUser(process.get(), me)) continue;
    Running r;
    r.pid = e.th32ProcessID;
    if (!creationTicks(process.get(), r.startTicks) || !commandLine(process.get(), r.command)) continue;
    // Shifts the 1601-based ticks to the Unix epoch and scales them by 100 ns. For example, ticks
    // of kUnixEpochTicks + 10,000,000 give one second after 1970.
    r.startedAt = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::nanoseconds((static_cast<int64_t>(r.startTicks) - static_cast<int64_t>(kUnixEpochTicks)) * 100)));
    r.image = imagePath(process.get());
    out.push_back(std::move(r));
  }
  return out;
}

// One snapshot lists every process with its executable's name, so there is nothing to keep
// between listings.
ProcessNames::ProcessNames(Clock c) : clock(std::move(c)) {}

std::vector<Running> ProcessNames::List(std::string_view exe) { return ListProcesses(exe); }

namespace detail {

// Reopens the process by pid and gives up unless its creation ticks still equal the listed ones
// and exactly one Studio-titled window is found. WM_CLOSE is only posted, so the result says
// whether the process then exits within wait.
bool CloseProcess(const Running& p, std::chrono::milliseconds wait) {
  Handle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, p.pid));
  if (!process) return false;
  uint64_t ticks = 0;
  if (!creationTicks(process.get(), ticks) || ticks != p.startTicks) return false;  // the id was reused
  WindowSearch search{p.pid, {}};
  EnumWindows(collectWindow, reinterpret_cast<LPARAM>(&search));
  if (search.found.size() != 1 || !PostMessageW(search.found[0], WM_CLOSE, 0, 0)) return false;
  return WaitForSingleObject(process.get(), static_cast<DWORD>(wait.count())) == WAIT_OBJECT_0;
}

}  // namespace detail

}  // namespace corvantis::studio
