// The per-user control pipe on Windows: a named pipe that only the current user can open,
// with one listener per name, overlapped I/O for time limits and an owner check on dial.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/wide_win.h"
#include "control/pipe.h"

namespace corvantis::control::pipe {
namespace {

// Used for both the outgoing and incoming buffer sizes of every pipe instance that create makes;
// the figure equals kMaxLineBytes in protocol.h.
constexpr DWORD kBufferSize = 65536;

// The error has an empty code and a message of the form "what: system text", so winError("read",
// code) reads "read: " followed by the system's wording for that code.
base::Error winError(std::string_view what, DWORD code) {
  return base::Error("", std::string(what) + ": " + base::SystemMessage(code));
}

// The current user's SID from the process token, as a copy we own.
class UserSid {
 public:
  // The first GetTokenInformation call passes no buffer only to learn the needed length in len;
  // the second fills buf_. If opening the token or either call fails, buf_ stays empty and get
  // returns nullptr, which every caller checks.
  UserSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD len = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &len);
    buf_.resize(len);
    if (len == 0 || !GetTokenInformation(token, TokenUser, buf_.data(), len, &len)) buf_.clear();
    CloseHandle(token);
  }
  // The SID lies inside buf_, so the pointer is valid only while this object lives.
  PSID get() const { return buf_.empty() ? nullptr : reinterpret_cast<const TOKEN_USER*>(buf_.data())->User.Sid; }
  // Returns an empty string when there is no SID or the conversion fails; the system-allocated
  // text is copied out, then released with LocalFree.
  std::wstring text() const {
    wchar_t* s = nullptr;
    if (get() == nullptr || !ConvertSidToStringSidW(get(), &s)) return {};
    std::wstring out(s);
    LocalFree(s);
    return out;
  }

 private:
  // Raw bytes of the TOKEN_USER structure, held in a std::string used as a byte buffer.
  std::string buf_;
};

// No deadline waits forever, a deadline already reached gives 0, and a very distant one is capped
// one below INFINITE so it is never taken as "forever"; 1500 ms left gives 1500.
DWORD millisUntil(const Deadline& d) {
  if (!d) return INFINITE;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - base::Clock::now()).count();
  if (left <= 0) return 0;
  return left >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(left);
}

// No deadline never counts as passed.
bool passed(const Deadline& d) { return d && base::Clock::now() >= *d; }

// Either end of a connected pipe, from Accept or from Dial. Reads and writes run through io, and
// Close may be called from another thread while they wait.
class WinConn final : public Conn {
 public:
  // closeEv_ is manual-reset, so once set every current and later wait sees it. The wake events
  // are auto-reset: each deadline change wakes one waiting operation, and a wake set while nothing
  // waits only makes the next wait reread its deadline.
  explicit WinConn(HANDLE h) : h_(h) {
    closeEv_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    readWake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    writeWake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  }
  // Close runs first, so the pipe handle is gone and no operation is waiting before the events
  // those operations wait on are closed.
  ~WinConn() override {
    Close();
    for (HANDLE e : {closeEv_, readWake_, writeWake_}) {
      if (e != nullptr) CloseHandle(e);
    }
  }

  // A single io call, so the count may be below n; 0 means the peer has closed.
  base::Result<size_t> Read(char* buf, size_t n) override {
    auto r = io(true, buf, n);
    if (!r) return base::Fail(r.error());
    return *r;
  }

  // Loops because one write may move fewer bytes than asked and io caps each request at 1 MiB, so
  // 3 MiB takes at least three passes. A zero count is treated as closed so the loop cannot spin.
  base::Status Write(std::string_view data) override {
    size_t done = 0;
    while (done < data.size()) {
      auto r = io(false, const_cast<char*>(data.data()) + done, data.size() - done);
      if (!r) return base::Fail(r.error());
      if (*r == 0) return base::Fail(kConnClosed);
      done += *r;
    }
    return base::Ok();
  }

  // Calling it again returns at once. mu_ is held while waiting, but idle_.wait releases it, so
  // the operations being cancelled can still take mu_ to decrement inflight_.
  void Close() override {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    SetEvent(closeEv_);
    // Waiting operations see the event and cancel themselves; the handle goes once they are out,
    // so the peer sees the end at once and no operation ever touches a reused handle.
    idle_.wait(lock, [&] { return inflight_ == 0; });
    CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

  // The deadline is stored under mu_, then readWake_ is signalled so a read already waiting
  // rereads it; std::nullopt removes the limit.
  void SetReadDeadline(Deadline d) override {
    {
      std::lock_guard lock(mu_);
      readDeadline_ = d;
    }
    SetEvent(readWake_);
  }

  void SetWriteDeadline(Deadline d) override {
    {
      std::lock_guard lock(mu_);
      writeDeadline_ = d;
    }
    SetEvent(writeWake_);
  }

 private:
  // One overlapped read or write that honours the deadline, even one set while it waits.
  base::Result<size_t> io(bool reading, char* buf, size_t n) {
    // The closed_ check and the increment of inflight_ happen under one lock, so Close either sees
    // this operation counted and waits for it, or this operation sees closed_ and never touches
    // the handle.
    Deadline deadline;
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::Fail(kConnClosed);
      deadline = reading ? readDeadline_ : writeDeadline_;
      if (passed(deadline)) return base::Fail(kTimeout);
      ++inflight_;
    }
    // Decrements inflight_ on every return path and wakes Close when the count reaches zero.
    struct Leave {
      WinConn* c;
      ~Leave() {
        std::lock_guard lock(c->mu_);
        if (--c->inflight_ == 0) c->idle_.notify_all();
      }
    } leave{this};

    // Each call has its own OVERLAPPED and manual-reset event, so a read and a write running at
    // the same time do not share completion state.
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (ov.hEvent == nullptr) return base::Fail(winError("create event", GetLastError()));
    // Declared after leave, so it is destroyed first: the event is closed before Close can be
    // released.
    struct EventGuard {
      HANDLE e;
      ~EventGuard() { CloseHandle(e); }
    } guard{ov.hEvent};

    // A single request is capped at 1 MiB so the length fits a DWORD; n = 5,000,000 asks for
    // 1,048,576 bytes and the caller sees a short count.
    const DWORD len = static_cast<DWORD>(std::min<size_t>(n, 1 << 20));
    BOOL ok = reading ? ReadFile(h_, buf, len, nullptr, &ov) : WriteFile(h_, buf, len, nullptr, &ov);
    DWORD err = ok ? ERROR_SUCCESS : GetLastError();
    // A request that completes at once also falls through: its event is signalled, so the wait
    // below returns at once and GetOverlappedResult reads the count.
    if (!ok && err != ERROR_IO_PENDING) {
      // The peer is gone. For a read this is the end of the stream (0 bytes); for a write it is a
      // closed connection.
      if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_NO_DATA) {
        if (reading) return size_t{0};
        return base::Fail(kConnClosed);
      }
      return base::Fail(winError(reading ? "read" : "write", err));
    }
    HANDLE wake = reading ? readWake_ : writeWake_;
    for (;;) {
      // WaitForMultipleObjects reports the lowest signalled index, so a finished operation wins
      // over a close or a deadline change arriving at the same moment.
      HANDLE handles[3] = {ov.hEvent, closeEv_, wake};
      DWORD r = WaitForMultipleObjects(3, handles, FALSE, millisUntil(deadline));
      if (r == WAIT_OBJECT_0) break;
      // A deadline was set or cleared: reread it and wait again, so a later deadline extends the
      // wait and one set to now ends it on the next pass.
      if (r == WAIT_OBJECT_0 + 2) {
        std::lock_guard lock(mu_);
        deadline = reading ? readDeadline_ : writeDeadline_;
        continue;
      }
      // The wait is whole milliseconds and can be capped by millisUntil, so it may expire just
      // before the deadline; waiting again covers the remainder.
      if (r == WAIT_TIMEOUT && !passed(deadline)) continue;
      // Closed, timed out or the wait failed: cancel, and let the operation finish before
      // its structure goes away.
      CancelIoEx(h_, &ov);
      DWORD got = 0;
      // Waiting for completion here keeps the kernel from writing into ov or buf after they are
      // gone, even when the cancel loses a race with completion. Any bytes moved in that race are
      // still reported as an error.
      GetOverlappedResult(h_, &ov, &got, TRUE);
      // Only the close event maps to kConnClosed; a passed deadline or a failed wait is reported
      // as kTimeout.
      if (r == WAIT_OBJECT_0 + 1) return base::Fail(kConnClosed);
      return base::Fail(kTimeout);
    }
    DWORD got = 0;
    if (!GetOverlappedResult(h_, &ov, &got, FALSE)) {
      err = GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED) {
        if (reading) return size_t{0};
        return base::Fail(kConnClosed);
      }
      // The bytes received are returned as an ordinary short count.
      if (err == ERROR_MORE_DATA) return static_cast<size_t>(got);
      return base::Fail(winError(reading ? "read" : "write", err));
    }
    return static_cast<size_t>(got);
  }

  // Set to INVALID_HANDLE_VALUE by Close once no operation is in flight.
  HANDLE h_;
  HANDLE closeEv_ = nullptr, readWake_ = nullptr, writeWake_ = nullptr;
  // mu_ guards closed_, inflight_ and both deadlines; idle_ is notified when inflight_ drops to
  // zero.
  std::mutex mu_;
  std::condition_variable idle_;
  int inflight_ = 0;
  bool closed_ = false;
  Deadline readDeadline_, writeDeadline_;
};

// Keeps one unconnected pipe instance in waiting_. Each Accept connects that instance, hands it to
// a WinConn and creates the next one before returning, so a client normally finds an instance to
// open. Every instance is created with sa_.
class WinListener final : public Listener {
 public:
  // sa_ points at sd_, so sd_ must outlive every create call; the destructor frees it.
  WinListener(std::wstring name, PSECURITY_DESCRIPTOR sd, HANDLE stop, HANDLE first)
      : name_(std::move(name)), sd_(sd), stop_(stop), waiting_(first) {
    sa_.nLength = sizeof sa_;
    sa_.lpSecurityDescriptor = sd_;
    sa_.bInheritHandle = FALSE;
  }
  ~WinListener() override {
    Close();
    // The stop event stays allocated for the life of the process, so a late Accept never
    // waits on a reused handle; the descriptor is ours to free.
    LocalFree(sd_);
  }

  // waiting_ is taken under the lock and accepting_ is set, so a concurrent Close leaves that
  // instance for this call to close. The connect wait itself runs without the lock, so Close can
  // signal stop_.
  base::Result<std::unique_ptr<Conn>> Accept() override {
    HANDLE instance;
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::Fail(kListenerClosed);
      instance = waiting_;
      accepting_ = true;
    }
    std::optional<base::Error> failure;
    bool connected = false;
    {
      OVERLAPPED ov{};
      ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      // ERROR_PIPE_CONNECTED means a client opened the instance between its creation and this
      // call, which counts as connected.
      if (ConnectNamedPipe(instance, &ov)) {
        connected = true;
      } else {
        DWORD err = GetLastError();
        if (err == ERROR_PIPE_CONNECTED) {
          connected = true;
        } else if (err == ERROR_IO_PENDING) {
          HANDLE handles[2] = {ov.hEvent, stop_};
          // Any result other than index 0, including a failed wait, cancels the connect. stop_
          // stays set once Close has run.
          DWORD r = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
          if (r != WAIT_OBJECT_0) {
            CancelIoEx(instance, &ov);
            DWORD got = 0;
            // Waits until the cancelled connect has settled before ov goes out of scope.
            GetOverlappedResult(instance, &ov, &got, TRUE);
            failure = base::Error(kListenerClosed);
          } else {
            DWORD got = 0;
            if (GetOverlappedResult(instance, &ov, &got, FALSE)) {
              connected = true;
            } else {
              failure = winError("accept", GetLastError());
            }
          }
        } else {
          failure = winError("accept", err);
        }
      }
      CloseHandle(ov.hEvent);
    }
    {
      // If Close ran during the wait, this thread owns the instance and closes it, even when a
      // client had connected.
      std::lock_guard lock(mu_);
      accepting_ = false;
      if (closed_) {
        CloseHandle(instance);
        waiting_ = nullptr;
        return base::Fail(kListenerClosed);
      }
      // The next instance is created even after a failed connect, so the listener keeps one
      // instance waiting.
      HANDLE next = create(false);
      if (next == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        // waiting_ still holds the same instance; disconnecting drops any client on it so a later
        // Accept can connect it again.
        DisconnectNamedPipe(instance);
        return base::Fail(winError("create the next pipe instance", err));
      }
      waiting_ = next;
    }
    // The WinConn takes ownership of instance and closes it in its own Close.
    if (connected) return std::unique_ptr<Conn>(new WinConn(instance));
    CloseHandle(instance);
    return base::Fail(*failure);
  }

  // Calling it again does nothing. waiting_ is closed here only when no Accept holds it; otherwise
  // Accept closes it after its wait ends.
  void Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    SetEvent(stop_);
    if (!accepting_ && waiting_ != nullptr) CloseHandle(waiting_);
    waiting_ = nullptr;
  }

  // The first instance, made with the listener's own security attributes.
  void adoptFirst(HANDLE first) {
    // Lets Listen hand over the instance it created with the first-instance flag.
    std::lock_guard lock(mu_);
    waiting_ = first;
  }

  // With first set, FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail if the name already has an
  // instance. Remote clients are rejected, the pipe is byte mode, and the instance count is
  // unlimited. Returns INVALID_HANDLE_VALUE with the error left in GetLastError.
  HANDLE create(bool first) {
    DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    return CreateNamedPipeW(name_.c_str(), open, PIPE_REJECT_REMOTE_CLIENTS | PIPE_TYPE_BYTE | PIPE_READMODE_BYTE |
                                                     PIPE_WAIT,
                            PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0, &sa_);
  }

 private:
  std::wstring name_;
  // Allocated by ConvertStringSecurityDescriptorToSecurityDescriptorW in Listen; owned here and
  // freed with LocalFree.
  PSECURITY_DESCRIPTOR sd_;
  SECURITY_ATTRIBUTES sa_{};
  // A manual-reset event signalled by Close and never closed; see the destructor.
  HANDLE stop_;
  std::mutex mu_;
  // The instance the next Accept connects; nullptr after Close.
  HANDLE waiting_;
  // True while an Accept is using waiting_ outside the lock.
  bool accepting_ = false;
  bool closed_ = false;
};

}  // namespace

base::Result<std::unique_ptr<Listener>> Listen(const std::string& name) {
  const UserSid user;
  const std::wstring sid = user.text();
  if (sid.empty()) return base::Fail(winError("read this account's identity", GetLastError()));
  // For a SID string S this gives "O:S" followed by "D:P(A;;GA;;;S)": the owner is the current
  // user, and the protected access list has a single entry allowing generic-all to that user.
  const std::wstring sddl = L"O:" + sid + L"D:P(A;;GA;;;" + sid + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return base::Fail(winError("make the pipe's security descriptor", GetLastError()));
  }
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stop == nullptr) {
    DWORD err = GetLastError();
    LocalFree(sd);
    return base::Fail(winError("create the stop event", err));
  }
  // The listener is built without an instance because create needs the name_ and sa_ it holds;
  // adoptFirst supplies the first instance afterwards.
  auto l = std::make_unique<WinListener>(base::Widen(name), sd, stop, nullptr);
  HANDLE first = l->create(true);
  if (first == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    l->Close();  // the stop event stays allocated, as for every listener
    // Both codes are read as the name already being held by another listener.
    if (err == ERROR_ACCESS_DENIED || err == ERROR_PIPE_BUSY) return base::Fail(kInUse);
    return base::Fail(winError("listen", err));
  }
  l->adoptFirst(first);
  return std::unique_ptr<Listener>(std::move(l));
}

// While every instance is busy, it retries every 20 ms until limit, so 2 s allows about 100
// attempts. A missing name or any other error fails at once. The deadline is checked only after a
// busy failure, so there is always one attempt, even with a zero limit.
base::Result<std::unique_ptr<Conn>> Dial(const std::string& name, std::chrono::milliseconds limit) {
  const auto deadline = base::Clock::now() + limit;
  const std::wstring wname = base::Widen(name);
  HANDLE h;
  for (;;) {
    // SECURITY_IDENTIFICATION with SECURITY_SQOS_PRESENT lets the server identify this client but
    // not impersonate it.
    h = CreateFileW(wname.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) break;
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return base::Fail(kNothingListens);
    if (err != ERROR_PIPE_BUSY) return base::Fail(winError("dial", err));
    if (base::Clock::now() >= deadline) return base::Fail(kBusy);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // every instance is taken: try again shortly
  }
  // The pipe must belong to this account.
  const UserSid user;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // Another account's pipe with the same name is refused here. owner points into sd, so the
  // comparison happens before sd is freed.
  bool ours = user.get() != nullptr &&
              GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                              &sd) == ERROR_SUCCESS &&
              owner != nullptr && EqualSid(owner, user.get());
  if (sd != nullptr) LocalFree(sd);
  if (!ours) {
    CloseHandle(h);
    return base::Fail(kOtherAccount);
  }
  return std::unique_ptr<Conn>(new WinConn(h));
}

}  // namespace corvantis::control::pipe
