#include "host/link.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "api/client.h"
#include "api/error.h"

namespace corvantis::host {

namespace {

using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

constexpr size_t kSlots = 32;
constexpr auto kAnswerLimit = 30s;

state::Host outdated(int64_t protocol) {
  state::Host h;
  h.Kind = state::kOutdated;
  h.ServerProtocol = protocol;
  return h;
}

class Link {
 public:
  Link(const Options& o, std::shared_ptr<api::Client> client) : o_(o), client_(std::move(client)) {}

  End Loop(const base::Context& ctx);
  void Finish();

 private:
  base::Result<End> connect(const base::Context& ctx);
  base::Result<contract::HelloOutput> hello(const base::Context& ctx);
  void helloTask(const base::Context& link, base::Clock::time_point last);
  void serve(const base::Context& ctx, contract::TunnelRequest req);
  void answer(size_t slot, const contract::TunnelRequest& req);

  void publish(state::Host h);
  void deliver();
  std::string kind();
  SysClock::time_point now() const { return o_.Now ? o_.Now() : SysClock::now(); }

  const Options& o_;
  std::shared_ptr<api::Client> client_;
  bool polled_ = false;  // a poll of the current connection came back (the loop's thread only)

  std::mutex mu_;  // guards host_, delivering_ and stale_
  state::Host host_;
  bool delivering_ = false;  // a task is handing host_ to OnChange
  bool stale_ = false;       // host_ changed while it was

  std::mutex slot_mu_;  // guards busy_ and threads_
  std::condition_variable slot_cv_;
  std::array<bool, kSlots> busy_{};
  std::array<std::thread, kSlots> threads_;
};

void Link::publish(state::Host h) {
  {
    std::lock_guard lock(mu_);
    host_ = std::move(h);
  }
  deliver();
}

// Hands the current state to OnChange, one call at a time and never under a lock. A change
// made by another task meanwhile is handed over by the task already calling, after its
// call: the last state OnChange sees is always the current one, so a serving task's count
// can never overwrite a later "waiting" (states in between may be skipped).
void Link::deliver() {
  if (!o_.OnChange) return;
  std::unique_lock lock(mu_);
  if (delivering_) {
    stale_ = true;
    return;
  }
  delivering_ = true;
  do {
    stale_ = false;
    const state::Host h = host_;
    lock.unlock();
    o_.OnChange(h);
    lock.lock();
  } while (stale_);
  delivering_ = false;
}

std::string Link::kind() {
  std::lock_guard lock(mu_);
  return host_.Kind;
}

End Link::Loop(const base::Context& ctx) {
  int64_t attempt = 0;
  for (;;) {
    if (ctx.Done()) return End{};
    state::Host h;
    h.Kind = state::kConnecting;
    h.Attempt = attempt;
    publish(h);
    auto r = connect(ctx);
    if (ctx.Done()) return End{};
    if (r) return *r;

    const auto se = api::AsError(r.error());
    if (se && se->Code == api::kCodeHostRevoked) return End{EndKind::Revoked, 0};
    if (se && se->Code == api::kCodeProtocolUnsupported) {
      publish(outdated(2));
      return End{EndKind::Outdated, 2};
    }

    // Only a connection that did its work (a poll came back) starts the count again: one
    // whose every poll fails must not bring retries every second or two for as long as
    // the fault lasts.
    attempt = kind() == state::kOnline && polled_ ? 1 : attempt + 1;
    const auto delay = o_.Delay ? o_.Delay(attempt) : Backoff(attempt);
    const std::string reason = se && !se->Code.empty() ? se->Code : std::string(api::kCodeUnexpected);
    state::Host w;
    w.Kind = state::kWaiting;
    w.Attempt = attempt;
    w.Until = now() + std::chrono::duration_cast<SysClock::duration>(delay);
    w.Reason = reason;
    publish(w);
    ctx.WaitFor(std::chrono::duration_cast<base::Clock::duration>(delay));
  }
}

base::Result<contract::HelloOutput> Link::hello(const base::Context& ctx) {
  contract::HelloInput in;
  in.protocol = contract::kProtocol;
  in.version = o_.Version;
  in.studio = Summary(ctx, o_.Studio, o_.Credentials.Paired->RobloxUserID);
  if (o_.Issue) in.studio.issue = o_.Issue();
  if (o_.Controller) {
    in.wakeTarget = o_.Controller->WakeTarget();
    in.capabilities = o_.Controller->Capabilities();
  }
  auto out = client_->Hello(ctx, o_.Credentials, in);
  if (out && out->protocol <= contract::kProtocol && o_.OnHello) o_.OnHello(in.studio, out->account);
  return out;
}

base::Result<End> Link::connect(const base::Context& ctx) {
  polled_ = false;
  auto out = hello(ctx);
  if (!out) return base::Fail(out.error());
  const auto said = base::Clock::now();
  if (out->protocol > contract::kProtocol) {
    publish(outdated(out->protocol));
    return End{EndKind::Outdated, out->protocol};
  }
  if (o_.Controller) o_.Controller->AllowInputs(out->inputOrigins.value_or(std::vector<std::string>{}));
  state::Host online;
  online.Kind = state::kOnline;
  online.Since = now();
  publish(online);

  const base::Context link = ctx.WithCancel();
  std::jthread hellos;
  try {
    hellos = std::jthread([this, link, said] { helloTask(link, said); });
  } catch (const std::system_error&) {
    // The system is out of threads: this connection ends as failed, and the loop backs
    // off and tries again.
    link.Cancel();
    return base::Fail("unavailable", "no task could be started for the link's hellos");
  }

  const auto spacing = o_.EmptyPollSpacing.count() > 0 ? o_.EmptyPollSpacing : std::chrono::nanoseconds(1s);
  std::optional<base::Error> poll_failure;
  while (!link.Done()) {
    const auto asked = base::Clock::now();
    auto polled = client_->Poll(link, o_.Credentials);
    if (!polled) {
      poll_failure = polled.error();
      break;
    }
    polled_ = true;
    if (polled->empty()) {
      // A service (or a proxy) that answers at once with nothing must not make us poll in
      // a tight loop: the next poll waits out the rest of the spacing. Held polls take
      // longer than that and see no change.
      const auto next = asked + std::chrono::duration_cast<base::Clock::duration>(spacing);
      if (base::Clock::now() < next) link.WaitUntil(next);
      continue;
    }
    for (auto& req : *polled) serve(ctx, std::move(req));
  }
  link.Cancel();
  hellos.join();

  const auto cause = link.Err();
  if (!ctx.Done() && cause && !cause->Is(base::kCanceled)) return base::Fail(*cause);
  if (poll_failure) return base::Fail(*poll_failure);
  return base::Fail(ctx.Err().value_or(base::Error(base::kCanceled)));
}

void Link::helloTask(const base::Context& link, base::Clock::time_point last) {
  const auto every = o_.HelloEvery.count() > 0 ? o_.HelloEvery : std::chrono::nanoseconds(30s);
  const auto spacing = o_.NudgeSpacing.count() > 0 ? o_.NudgeSpacing : std::chrono::nanoseconds(1s);
  auto timer = last + std::chrono::duration_cast<base::Clock::duration>(every);
  for (;;) {
    bool nudged = false;
    if (o_.Nudge && !o_.Nudge->Closed()) {
      const base::Context until = link.WithDeadline(timer);
      nudged = o_.Nudge->Recv(until).has_value();
    } else {
      link.WaitUntil(timer);
    }
    if (link.Done()) return;
    if (!nudged && base::Clock::now() < timer) continue;  // the nudge channel closed: wait for the timer
    if (nudged) {
      const auto allowed = last + std::chrono::duration_cast<base::Clock::duration>(spacing);
      if (base::Clock::now() < allowed && link.WaitUntil(allowed)) return;
    }
    // Nudges that came meanwhile are answered by this hello, whose input is gathered now.
    if (o_.Nudge) {
      for (size_t pending = o_.Nudge->Size(); pending > 0 && o_.Nudge->TryRecv(); --pending) {
      }
    }
    auto out = hello(link);
    if (!out) {
      if (!link.Done()) link.Cancel(out.error());
      return;
    }
    if (o_.Controller) o_.Controller->AllowInputs(out->inputOrigins.value_or(std::vector<std::string>{}));
    last = base::Clock::now();
    timer = last + std::chrono::duration_cast<base::Clock::duration>(every);
  }
}

void Link::serve(const base::Context& ctx, contract::TunnelRequest req) {
  // Registered before the lock is taken: the callback runs at once when ctx has ended.
  bool ended = false;
  auto reg = ctx.OnDone([this, &ended] {
    std::lock_guard lock(slot_mu_);
    ended = true;
    slot_cv_.notify_all();
  });
  std::thread old;
  size_t slot = kSlots;
  {
    std::unique_lock lock(slot_mu_);
    slot_cv_.wait(lock, [&] { return ended || std::find(busy_.begin(), busy_.end(), false) != busy_.end(); });
    if (ended) return;  // dropped unanswered: the run is over
    slot = static_cast<size_t>(std::find(busy_.begin(), busy_.end(), false) - busy_.begin());
    busy_[slot] = true;
    old = std::move(threads_[slot]);
  }
  if (old.joinable()) old.join();  // it freed the slot as its last step
  auto r = std::make_shared<const contract::TunnelRequest>(std::move(req));
  std::thread t;
  try {
    t = std::thread([this, slot, r] { answer(slot, *r); });
  } catch (const std::system_error&) {
    // No task could be started (the system is out of threads): that one request is
    // answered as unavailable here, and the link goes on.
    contract::TunnelResponse busy;
    busy.status = 503;
    const base::Context limit = base::Context::Background().WithTimeout(kAnswerLimit);
    (void)client_->Respond(limit, r->id, busy, o_.Credentials);
    std::lock_guard lock(slot_mu_);
    busy_[slot] = false;
    slot_cv_.notify_all();
    return;
  }
  std::lock_guard lock(slot_mu_);
  threads_[slot] = std::move(t);
}

void Link::answer(size_t slot, const contract::TunnelRequest& req) {
  contract::TunnelResponse resp;
  if (o_.Controller) {
    resp = o_.Controller->Handle(req);
  } else {
    resp.status = 503;
  }
  // The answer is owed even when the run has ended meanwhile: a limit of its own.
  const base::Context limit = base::Context::Background().WithTimeout(kAnswerLimit);
  (void)client_->Respond(limit, req.id, resp, o_.Credentials);

  bool counted = false;
  {
    std::lock_guard lock(mu_);
    if (host_.Kind == state::kOnline) {
      ++host_.Served;
      counted = true;
    }
  }
  if (counted) deliver();
  if (o_.OnServed) o_.OnServed(now());

  std::lock_guard lock(slot_mu_);
  busy_[slot] = false;
  slot_cv_.notify_all();
}

void Link::Finish() {
  if (o_.Controller) o_.Controller->StopAll();
  std::array<std::thread, kSlots> all;
  {
    std::unique_lock lock(slot_mu_);
    slot_cv_.wait(lock, [&] { return std::find(busy_.begin(), busy_.end(), true) == busy_.end(); });
    all = std::move(threads_);
  }
  for (auto& t : all) {
    if (t.joinable()) t.join();
  }
}

}  // namespace

contract::HelloStudio Summary(const base::Context& ctx, const std::shared_ptr<controller::StudioPort>& studio,
                              std::string_view roblox_user_id) {
  contract::HelloStudio out;
  if (!studio) return out;
  auto open = studio->Studios(ctx);
  if (!open) return out;
  out.available = true;
  for (const studio::Open& o : *open) {
    auto id = studio->Identify(ctx, o.NativeID);
    if (!id || !*id) continue;
    if ((*id)->UserID == roblox_user_id) {
      out.robloxUserId = (*id)->UserID;
      return out;
    }
    if (!out.robloxUserId) out.robloxUserId = (*id)->UserID;
  }
  return out;
}

base::Result<End> Run(const base::Context& ctx, const Options& o) {
  if (!o.Credentials.Paired) return base::Fail(kNotPaired);
  api::Client::Options co;
  if (o.PollLimit.count() > 0) co.poll_timeout = std::chrono::ceil<std::chrono::milliseconds>(o.PollLimit);
  auto client = api::Client::New(o.Credentials.Server, o.Version, co);
  if (!client) return base::Fail(client.error());
  Link link(o, std::move(*client));
  const End end = link.Loop(ctx);
  link.Finish();
  return end;
}

std::chrono::nanoseconds Backoff(int64_t attempt) {
  using std::chrono::nanoseconds;
  const int64_t shift = std::clamp<int64_t>(attempt, 0, 16);
  const int64_t ceiling = std::min<int64_t>(nanoseconds(1s).count() << shift, nanoseconds(60s).count());
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> draw(0, ceiling - 1);
  const int64_t d = draw(rng);
  return nanoseconds(d <= nanoseconds(1s).count() ? nanoseconds(1s).count() : d);
}

}  // namespace corvantis::host
