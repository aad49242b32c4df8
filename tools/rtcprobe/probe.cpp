// The probe's scenarios: each run starts its viewers, answers their offers with our peer,
// feeds the peers from one encoder, watches both sides and ends when the run has shown what
// it should (or its time is up). One JSON line per viewer and run, then the summary.
#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "netns.h"
#include "probe.h"
#include "rtc/peer.h"
#include "rtc/sdp.h"
#include "source.h"

namespace corvantis::rtcprobe {

namespace {

using Clock = std::chrono::steady_clock;

// Enough decoded frames to call a viewer's picture steady.
constexpr int64_t kEnoughFrames = 15;
// Frames before the browser is taken away, in the vanish scenario.
constexpr int64_t kFramesBeforeVanish = 5;
// A run that shows nothing in this long has failed.
constexpr auto kConnectBound = std::chrono::seconds(15);

// The text judge looks for in a viewer's error under the no_h264 scenario; it has to match what
// the answering side reports word for word.
constexpr std::string_view kNoH264 = "the browser takes none of these H.264 profiles";

// Milliseconds from a to b, truncated toward zero; negative when b comes before a.
int64_t msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// One compact JSON object per line, flushed at once so a reader of stdout sees each line as soon
// as it is printed.
void print(const base::Json& j) {
  std::fputs((base::DumpCompact(j) + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Changes one hex digit of the offer's first fingerprint: the viewer's certificate no longer
// matches what the offer says of it.
std::string spoilFingerprint(std::string sdp) {
  // Only the first fingerprint line is touched; an offer without one, or without a space after it,
  // comes back unchanged.
  const auto at = sdp.find("a=fingerprint:");
  if (at == std::string::npos) return sdp;
  const auto digits = sdp.find(' ', at);
  if (digits == std::string::npos) return sdp;
  // Skips the hash name up to the space, then flips the first hex digit on that line: '0' becomes
  // '1' and any other becomes '0', e.g. "AB:CD" turns into "0B:CD".
  for (size_t i = digits + 1; i < sdp.size() && sdp[i] != '\r' && sdp[i] != '\n'; ++i) {
    if (std::isxdigit(static_cast<unsigned char>(sdp[i]))) {
      sdp[i] = sdp[i] == '0' ? '1' : '0';
      break;
    }
  }
  return sdp;
}

// Our candidates' ports, from the answer.
std::vector<int> candidatePorts(const std::string& sdp) {
  std::vector<int> ports;
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    // getline splits on '\n' alone, so the trailing '\r' of an SDP line is stripped before
    // parsing.
    if (line.rfind("a=candidate:", 0) != 0) continue;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Each port is kept once, in the order first seen, so a port shared by several candidates
    // appears once in the drop rule.
    if (auto c = rtc::parseCandidate(line); c && std::find(ports.begin(), ports.end(), c->port) == ports.end()) {
      ports.push_back(c->port);
    }
  }
  return ports;
}

// Everything one viewer showed in one run, written from peer and report callbacks under the
// scenario's mutex and read by judge and line. `peer` stays null when aiortc answers; then
// `reference` holds the sender.
struct Viewer {
  int index = 0;
  std::shared_ptr<rtc::Peer> peer;
  std::shared_ptr<ReferenceSender> reference;  // aiortc answering instead of our peer
  Clock::time_point offered{};
  std::optional<Clock::time_point> connected_at, first_frame_at, vanished_at, failed_at;
  std::vector<std::string> states{"new"};
  std::string profile, error, stream_id, track_id, local_candidate_type;
  int payload_type = 0;
  int64_t frames_decoded = 0, frame_width = 0, frame_height = 0, nack_count = 0, retransmitted = 0;
  int64_t packets_lost = 0, packets_received = 0;
  std::vector<int> ports;
  std::optional<int64_t> within_ms;  // under a cap: when our target first came within 15 % of it
  int64_t target_bps = 0;
  int64_t sent_bytes = 0;  // media payload sent
  int64_t sent_ms = 0;     // from connected to the end
  int64_t keyframe_requests = 0;
  std::vector<std::array<int64_t, 3>> losses;  // under a cap: (ms since connected, lost, received) as reported
  std::vector<std::pair<int64_t, int64_t>> targets;  // under a cap: (ms since connected, kbit/s) at each change

  // `states` starts as {"new"} and is never emptied, so back() always has an element.
  const std::string& state() const { return states.back(); }
  bool sawState(std::string_view s) const { return std::find(states.begin(), states.end(), s) != states.end(); }
};

// Runs the scenario: one thread drives runs and watches, while offers, reports and peer callbacks
// arrive on other threads. Every callback carries the run it belongs to and is dropped once `run_`
// has moved on.
class Scenario {
 public:
  explicit Scenario(const Options& opts) : opts_(opts), source_(opts.noise) {}
  // The TURN folder is removed with an error code, so a failed removal is ignored rather than
  // thrown.
  ~Scenario() {
    if (!turn_dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(turn_dir_, ec);
    }
  }

  // Setup order matters: the TURN server and the loopback cap exist before any viewer starts. Each
  // run resets the viewers, starts aiortc senders if needed, starts the run, watches, and prints
  // one line per viewer. The summary line comes last in every case.
  int Run() {
    std::vector<int64_t> first_frames;
    std::string error;
    bool ok = true;
    std::shared_ptr<TurnServer> turn;
    if (!opts_.turn.empty()) {
      char templ[] = "/tmp/rtcprobe-turn-XXXXXX";
      if (::mkdtemp(templ) == nullptr) return finish(false, "no folder for the TURN server", {});
      turn_dir_ = templ;
      auto t = StartTurn(opts_.turn, turn_dir_, turn_entry_);
      if (!t) return finish(false, t.error().message(), {});
      turn = std::move(*t);
    }
    if (opts_.cap_kbps > 0) {
      if (auto s = CapLoopback(opts_.cap_kbps); !s) return finish(false, s.error().message(), {});
    }
    ViewerHooks hooks{
        .offer = [this](int run, int v, const std::string& sdp) { return onOffer(run, v, sdp); },
        .report = [this](int run, int v, const base::Json& r) { onReport(run, v, r); },
    };
    auto viewers = opts_.peer == "aiortc" ? StartAiortc(opts_, hooks) : StartChromium(opts_, hooks);
    if (!viewers) return finish(false, viewers.error().message(), {});
    // The first failure's reason is kept across runs while later runs still go ahead; a StartRun
    // failure stops the loop instead.
    for (int run = 0; run < opts_.runs; ++run) {
      {
        std::lock_guard lock(mu_);
        run_ = run;
        // Fresh viewers with indices 0 to viewers-1 replace the last run's under the lock,
        // together with run_, so an offer for this run never finds an empty or stale slot.
        viewers_.clear();
        for (int v = 0; v < opts_.viewers; ++v) {
          viewers_.emplace_back();
          viewers_.back().index = v;
        }
        run_started_ = Clock::now();
      }
      if (opts_.answerer == "aiortc") {
        // Started before the offers come, as our peer's code is loaded before them.
        for (int v = 0; v < opts_.viewers; ++v) {
          auto sender = StartAiortcSender(opts_);
          if (!sender) return finish(false, sender.error().message(), first_frames);
          std::lock_guard lock(mu_);
          spares_.push_back(std::move(*sender));
        }
      }
      if (auto s = (*viewers)->StartRun(run, opts_.viewers); !s) {
        ok = false;
        error = s.error().message();
        break;
      }
      const std::string why = watch(**viewers);
      ok = ok && why.empty();
      if (!why.empty() && error.empty()) error = why;
      // Offer-to-first-frame times from all runs are pooled for the summary's median.
      for (auto& v : endRun()) {
        if (v.first_frame_at) first_frames.push_back(msBetween(v.offered, *v.first_frame_at));
        print(line(run, v));
      }
    }
    (*viewers)->Stop();
    viewers->reset();
    return finish(ok, error, first_frames);
  }

 private:
  // Prints the summary line and turns `ok` into the process exit code.
  int finish(bool ok, const std::string& error, std::vector<int64_t> first_frames) {
    base::Json s = base::Json::object();
    s["summary"] = true;
    s["ok"] = ok;
    if (!first_frames.empty()) {
      std::sort(first_frames.begin(), first_frames.end());
      // After sorting, takes the element at size/2, so an even count gives the upper middle value,
      // e.g. {100, 200, 300, 400} gives 300.
      s["firstFrameMsMedian"] = first_frames[first_frames.size() / 2];
    } else {
      s["firstFrameMsMedian"] = nullptr;
    }
    s["error"] = error;
    print(s);
    return ok ? 0 : 1;
  }

  // Answers one viewer's offer with a new peer, or with an aiortc sender under the aiortc
  // answerer. The lock is released across ApplyOffer and source start, so peer callbacks that take
  // mu_ can run meanwhile.
  base::Result<std::string> onOffer(int run, int index, const std::string& offer) {
    const auto arrived = Clock::now();
    {
      std::lock_guard lock(mu_);
      // Offers for another run or an unknown index are refused before anything is built.
      if (run != run_ || index < 0 || index >= static_cast<int>(viewers_.size())) {
        return base::Fail("stale", "the offer is not for this run");
      }
      viewers_[index].offered = arrived;
    }
    if (opts_.answerer == "aiortc") return referenceAnswer(run, index, offer);
    rtc::PeerConfig config;
    if (opts_.fast_timers) {
      // Shortened timers, disconnected after 1 s and failed after 2 s, so a vanished browser is
      // noticed within seconds.
      config.timers.disconnected = std::chrono::seconds(1);
      config.timers.failed = std::chrono::seconds(2);
    }
    if (!turn_entry_.urls.empty()) {
      // With a TURN server, the peer may use relay candidates only, which judge then checks
      // through local_candidate_type.
      config.ice_servers.push_back({turn_entry_.urls, turn_entry_.username, turn_entry_.credential});
      config.tls_ca_file = turn_entry_.ca_file;
      config.relay_only = true;
    }
    if (opts_.cap_kbps > 0) {
      // Let the estimator find the cap even above what the live view would ever ask.
      config.max_bps = std::max<int64_t>(config.max_bps, int64_t{opts_.cap_kbps} * 2000);
    }
    // Callbacks capture run and index; those arriving after the run ended are dropped by the run_
    // check in each handler.
    config.on_state = [this, run, index](rtc::PeerState s, std::string_view why) { onState(run, index, s, why); };
    config.on_keyframe_request = [this] { source_.RequestKeyframe(); };
    config.on_target_bitrate = [this, run, index](int64_t bps) { onTarget(run, index, bps); };
    auto peer = rtc::Peer::New(std::move(config));
    if (!peer) return fail(run, index, peer.error());
    std::shared_ptr<rtc::Peer> shared = std::move(*peer);
    // In the bad_fingerprint scenario, the peer sees the spoiled offer, so its certificate check
    // against the viewer is expected to fail.
    const std::string sdp = opts_.fault == Fault::bad_fingerprint ? spoilFingerprint(offer) : offer;
    auto answer = shared->ApplyOffer(sdp, base::Context::Background().WithTimeout(std::chrono::seconds(10)));
    if (!answer) {
      shared->Close();
      return fail(run, index, answer.error());
    }
    // The shared encoder is started with the negotiated H.264 profile and the peer's current
    // target before the peer is fed.
    if (auto s = source_.Start(answer->profile, shared->TargetBitrate()); !s) {
      shared->Close();
      return fail(run, index, s.error());
    }
    {
      std::lock_guard lock(mu_);
      // The run may have ended while the lock was released; the new peer is then closed here,
      // since endRun would not have seen it.
      if (run != run_) {
        shared->Close();
        return base::Fail("stale", "the run has ended");
      }
      Viewer& v = viewers_[index];
      v.peer = shared;
      v.profile = answer->profile;
      v.payload_type = answer->payload_type;
      v.ports = candidatePorts(answer->sdp);
    }
    // The peer joins the encoder only after it is recorded, so endRun can find it and remove it.
    source_.Add(shared);
    cv_.notify_all();
    return answer->sdp;
  }

  // aiortc answers in place of our peer; its states stand for the peer's.
  base::Result<std::string> referenceAnswer(int run, int index, const std::string& offer) {
    // Takes one sender started before the offers; a viewer finding none fails with an error.
    std::shared_ptr<ReferenceSender> shared;
    {
      std::lock_guard lock(mu_);
      if (!spares_.empty()) {
        shared = std::move(spares_.back());
        spares_.pop_back();
      }
    }
    if (!shared) return fail(run, index, base::Error("aiortc", "no aiortc sender is left for this viewer"));
    // aiortc's state names are stored as they come, with the same run check, repeat collapsing and
    // first-time timestamps as onState. No `peer` is set, so retransmitted stays 0.
    auto answer = shared->Answer(offer, [this, run, index](std::string state) {
      std::lock_guard lock(mu_);
      if (run != run_) return;
      Viewer& v = viewers_[index];
      if (v.state() != state) v.states.push_back(state);
      if (state == "connected" && !v.connected_at) v.connected_at = Clock::now();
      if (state == "failed" && !v.failed_at) v.failed_at = Clock::now();
      cv_.notify_all();
    });
    if (!answer) return fail(run, index, answer.error());
    std::lock_guard lock(mu_);
    if (run != run_) return base::Fail("stale", "the run has ended");
    Viewer& v = viewers_[index];
    v.reference = shared;
    v.profile = "aiortc";
    return *answer;
  }

  // Records the error on the viewer only while its run is current, wakes watch, and hands the same
  // error back to the caller as the offer's answer.
  base::Result<std::string> fail(int run, int index, const base::Error& e) {
    std::lock_guard lock(mu_);
    if (run == run_) viewers_[index].error = e.message();
    cv_.notify_all();
    return std::unexpected(e);
  }

  void onState(int run, int index, rtc::PeerState s, std::string_view why) {
    // A keyframe is requested on connecting, before the lock is taken, so the new viewer can start
    // decoding without waiting for a periodic one.
    if (s == rtc::PeerState::Connected) source_.RequestKeyframe();
    std::lock_guard lock(mu_);
    if (run != run_) return;
    Viewer& v = viewers_[index];
    const std::string name(rtc::PeerStateName(s));
    // Only a change of state is appended, e.g. connected, connected gives one entry.
    if (v.state() != name) v.states.push_back(name);
    const auto now = Clock::now();
    if (s == rtc::PeerState::Connected && !v.connected_at) v.connected_at = now;
    if (s == rtc::PeerState::Failed && !v.failed_at) v.failed_at = now;
    // The reason for failing is kept only if no earlier error was recorded, so the first cause
    // wins.
    if (s == rtc::PeerState::Failed && v.error.empty() && !why.empty()) v.error = std::string(why);
    cv_.notify_all();
  }

  // Targets are logged only under a cap and after connecting, in kbit/s, with ms since connected.
  void onTarget(int run, int index, int64_t bps) {
    std::lock_guard lock(mu_);
    if (run != run_) return;
    Viewer& v = viewers_[index];
    v.target_bps = bps;
    if (opts_.cap_kbps > 0 && v.connected_at) v.targets.emplace_back(msBetween(*v.connected_at, Clock::now()), bps / 1000);
    const int64_t cap = int64_t{opts_.cap_kbps} * 1000;
    // The first target within 15 % of the cap is timed: for a 500 kbit/s cap, 425,000 to 575,000
    // bps counts, so 560,000 does and 600,000 does not.
    if (cap > 0 && !v.within_ms && v.connected_at && bps >= cap * 85 / 100 && bps <= cap * 115 / 100) {
      v.within_ms = msBetween(*v.connected_at, Clock::now());
    }
  }

  // Takes the viewer's JSON reports; the first firstFrame report fixes first_frame_at and an
  // initial frame size.
  void onReport(int run, int index, const base::Json& r) {
    std::lock_guard lock(mu_);
    if (run != run_ || index < 0 || index >= static_cast<int>(viewers_.size())) return;
    Viewer& v = viewers_[index];
    if (r.contains("firstFrame") && !v.first_frame_at) {
      v.first_frame_at = Clock::now();
      v.frame_width = r.value("width", int64_t{0});
      v.frame_height = r.value("height", int64_t{0});
    }
    if (r.contains("stats") && r["stats"].is_object()) {
      const base::Json& s = r["stats"];
      // Counters keep their maximum, so a report with a smaller value, or none at all (read as 0),
      // never lowers them.
      v.frames_decoded = std::max(v.frames_decoded, s.value("framesDecoded", int64_t{0}));
      if (s.value("frameWidth", int64_t{0}) > 0) {
        v.frame_width = s.value("frameWidth", int64_t{0});
        v.frame_height = s.value("frameHeight", int64_t{0});
      }
      v.nack_count = std::max(v.nack_count, s.value("nackCount", int64_t{0}));
      v.packets_lost = std::max(v.packets_lost, s.value("packetsLost", int64_t{0}));
      v.packets_received = std::max(v.packets_received, s.value("packetsReceived", int64_t{0}));
      // Under a cap, each stats report adds a sample of the cumulative lost and received counts.
      if (opts_.cap_kbps > 0 && v.connected_at) {
        v.losses.push_back({msBetween(*v.connected_at, Clock::now()), v.packets_lost, v.packets_received});
      }
      // trackIdentifier from the stats wins; the track report's trackId is used only when nothing
      // is set yet.
      if (s.value("trackIdentifier", std::string()) != "") v.track_id = s.value("trackIdentifier", std::string());
    }
    if (r.contains("track") && r["track"].is_object()) {
      v.stream_id = r["track"].value("streamId", std::string());
      if (v.track_id.empty()) v.track_id = r["track"].value("trackId", std::string());
    }
    // Only the first error is kept.
    if (r.contains("error") && r["error"].is_string() && v.error.empty()) v.error = r["error"].get<std::string>();
    cv_.notify_all();
  }

  // Whether the viewer has shown what the scenario is about, and whether that is good.
  enum class Verdict { waiting, good, bad };
  // The scenarios with a planned failure are judged on that failure alone. Plain and loss runs
  // need no error and a state other than failed or closed. They also need enough frames or enough
  // time, the source's exact frame size, and a relay candidate when TURN is used.
  Verdict judge(const Viewer& v, Clock::time_point now) const {
    switch (opts_.fault) {
      case Fault::no_h264:
        if (v.error.find(kNoH264) != std::string::npos) return Verdict::good;
        // Connecting or decoding means the browser took an H.264 profile it should have refused.
        return v.frames_decoded > 0 || v.sawState("connected") ? Verdict::bad : Verdict::waiting;
      case Fault::bad_fingerprint:
        if (v.frames_decoded > 0 || v.first_frame_at) return Verdict::bad;
        return v.state() == "failed" ? Verdict::good : Verdict::waiting;
      case Fault::vanish:
        if (!v.vanished_at) return Verdict::waiting;
        // Failing counts as good only if disconnected appeared somewhere among the viewer's
        // states.
        if (v.state() == "failed") return v.sawState("disconnected") ? Verdict::good : Verdict::bad;
        return Verdict::waiting;
      case Fault::loss:
      case Fault::none:
        break;
    }
    if (!v.error.empty() || v.state() == "failed" || v.state() == "closed") return Verdict::bad;
    if (opts_.seconds) {
      // With a duration set, the viewer must keep playing that many seconds after its first frame;
      // otherwise 15 decoded frames are enough.
      if (!v.first_frame_at || now < *v.first_frame_at + std::chrono::seconds(*opts_.seconds)) return Verdict::waiting;
    } else if (v.frames_decoded < kEnoughFrames) {
      return Verdict::waiting;
    }
    // The loss run waits until our peer has retransmitted at least one packet.
    if (opts_.fault == Fault::loss && v.retransmitted == 0) return Verdict::waiting;
    if (v.frame_width != Source::kWidth || v.frame_height != Source::kHeight) return Verdict::bad;
    if (!opts_.turn.empty() && v.local_candidate_type != "relay") return Verdict::bad;
    return Verdict::good;
  }

  // Waits until every viewer has a verdict or the run's time is up; the empty text is success.
  std::string watch(Viewers& side) {
    // mu_ is held throughout, except around DropFromPorts and Vanish, which are called unlocked so
    // callbacks can proceed. The bound starts at 15 s after the run began, plus any set duration.
    std::unique_lock lock(mu_);
    bool vanished = false, lossy = false;
    auto bound = run_started_ + kConnectBound + std::chrono::seconds(opts_.seconds.value_or(0));
    for (;;) {
      const auto now = Clock::now();
      for (auto& v : viewers_) {
        // Peer statistics are polled here because nothing pushes them; viewers answered by aiortc
        // have no peer and are skipped.
        if (v.peer) {
          const auto stats = v.peer->Stats();
          v.retransmitted = stats.retransmitted;
          v.local_candidate_type = stats.local_candidate_type;
        }
      }
      // Packet loss starts only once every viewer is connected, and only once, on all viewers'
      // candidate ports together.
      if (opts_.fault == Fault::loss && !lossy &&
          std::all_of(viewers_.begin(), viewers_.end(), [](const Viewer& v) { return v.connected_at.has_value(); })) {
        lossy = true;
        std::vector<int> ports;
        for (const auto& v : viewers_) ports.insert(ports.end(), v.ports.begin(), v.ports.end());
        lock.unlock();
        auto s = DropFromPorts(ports, opts_.loss_pct);
        lock.lock();
        if (!s) return s.error().message();
      }
      // The browser is taken away once every viewer has decoded at least 5 frames.
      if (opts_.fault == Fault::vanish && !vanished &&
          std::all_of(viewers_.begin(), viewers_.end(),
                      [](const Viewer& v) { return v.frames_decoded >= kFramesBeforeVanish; })) {
        vanished = true;
        lock.unlock();
        side.Vanish();
        lock.lock();
        const auto at = Clock::now();
        for (auto& v : viewers_) v.vanished_at = at;
        // Disconnected, then failed: the default timers take 20 s of silence.
        const auto timers = rtc::Timers{};
        // The bound is replaced, not extended: 3 s with the fast timers (1 s plus 2 s), otherwise
        // the default disconnected plus failed timers, plus 5 s of slack after the vanish.
        bound = at + (opts_.fast_timers ? std::chrono::seconds(3) : timers.disconnected + timers.failed) +
                std::chrono::seconds(5);
      }
      bool all = true;
      for (const auto& v : viewers_) {
        const Verdict verdict = judge(v, now);
        // The first bad viewer ends the run with its description; the others are not judged
        // further.
        if (verdict == Verdict::bad) return describe(v);
        all = all && verdict == Verdict::good;
      }
      if (all) return {};
      // At the bound, a viewer still waiting counts as failed, and the first such viewer is
      // described.
      if (now >= bound) {
        for (const auto& v : viewers_) {
          if (judge(v, now) != Verdict::good) return describe(v);
        }
        return {};
      }
      // Peer statistics are read, not pushed: look again soon even without a report.
      cv_.wait_until(lock, std::min(bound, now + std::chrono::milliseconds(100)));
    }
  }

  // Gives the error when there is one, otherwise e.g. "viewer 1: state connected after 3 frames".
  std::string describe(const Viewer& v) const {
    std::string what = "viewer " + std::to_string(v.index) + ": ";
    if (!v.error.empty()) return what + v.error;
    return what + "state " + v.state() + " after " + std::to_string(v.frames_decoded) + " frames";
  }

  // Closes the run's peers (on this thread, never on theirs, and without the lock their
  // callbacks take) and gives what they showed.
  std::vector<Viewer> endRun() {
    std::vector<Viewer> ended;
    {
      // Swapping the viewers out and setting run_ to -1 makes every later callback and offer for
      // this run see a stale run and return.
      std::lock_guard lock(mu_);
      ended.swap(viewers_);
      run_ = -1;
    }
    // Reference senders are released outside the lock; unused spares are dropped when `unused`
    // leaves scope at return.
    for (auto& v : ended) v.reference.reset();
    std::vector<std::unique_ptr<ReferenceSender>> unused;
    {
      std::lock_guard lock(mu_);
      unused.swap(spares_);
    }
    for (auto& v : ended) {
      if (!v.peer) continue;
      // Final statistics are read before Close; sent_ms runs from connecting until now.
      const auto stats = v.peer->Stats();
      v.retransmitted = stats.retransmitted;
      v.local_candidate_type = stats.local_candidate_type;
      v.target_bps = stats.target_bps;
      v.sent_bytes = stats.bytes;
      v.keyframe_requests = stats.keyframe_requests;
      if (v.connected_at) v.sent_ms = msBetween(*v.connected_at, Clock::now());
      // The peer leaves the encoder before it is closed.
      source_.Remove(v.peer.get());
      v.peer->Close();
    }
    return ended;
  }

  base::Json line(int run, const Viewer& v) const {
    // Times are in ms since the viewer's offer arrived; an unset time becomes JSON null.
    auto ms = [](const std::optional<int64_t>& x) { return x ? base::Json(*x) : base::Json(nullptr); };
    auto since = [&](const std::optional<Clock::time_point>& t) {
      return t ? base::Json(msBetween(v.offered, *t)) : base::Json(nullptr);
    };
    base::Json j = base::Json::object();
    j["viewer"] = v.index;
    // The run number appears only when there is more than one run.
    if (opts_.runs > 1) j["run"] = run;
    j["profile"] = v.profile;
    j["payloadType"] = v.payload_type;
    j["states"] = v.states;
    j["state"] = v.state();
    j["framesDecoded"] = v.frames_decoded;
    j["frameWidth"] = v.frame_width;
    j["frameHeight"] = v.frame_height;
    j["connectMs"] = since(v.connected_at);
    j["firstFrameMs"] = since(v.first_frame_at);
    j["nackCount"] = v.nack_count;
    j["retransmitted"] = v.retransmitted;
    j["localCandidateType"] = v.local_candidate_type;
    j["streamId"] = v.stream_id;
    j["trackId"] = v.track_id;
    // Time from the vanish to failing, null unless both happened.
    j["endedAfterMs"] = v.vanished_at && v.failed_at ? base::Json(msBetween(*v.vanished_at, *v.failed_at))
                                                     : base::Json(nullptr);
    if (opts_.cap_kbps > 0) {
      j["capKbps"] = opts_.cap_kbps;
      j["targetKbps"] = v.target_bps / 1000;
      j["withinMs"] = ms(v.within_ms);
      j["targets"] = v.targets;
      j["losses"] = v.losses;
      // Bytes times 8 over ms is kbit/s, e.g. 625,000 bytes over 10,000 ms gives 500.
      j["sentKbps"] = v.sent_ms > 0 ? v.sent_bytes * 8 / v.sent_ms : 0;
      j["keyframeRequests"] = v.keyframe_requests;
      const int64_t sent = v.packets_lost + v.packets_received;
      // Loss as a share of lost plus received, e.g. 5 lost and 95 received give 5.0.
      j["lossPct"] = sent > 0 ? 100.0 * static_cast<double>(v.packets_lost) / static_cast<double>(sent) : 0.0;
    }
    j["error"] = v.error;
    return j;
  }

  // A reference: the Options must outlive the Scenario, as they do in RunScenario.
  const Options& opts_;
  Source source_;
  std::string turn_dir_;
  TurnEntry turn_entry_;
  // Guards run_, run_started_, viewers_ and spares_; cv_ is notified after each change that watch
  // waits for.
  std::mutex mu_;
  std::condition_variable cv_;
  // -1 between runs, so no callback's run matches it.
  int run_ = -1;
  Clock::time_point run_started_{};
  std::vector<Viewer> viewers_;
  std::vector<std::unique_ptr<ReferenceSender>> spares_;  // aiortc senders started for the run's offers
};

}  // namespace

int RunScenario(const Options& opts) { return Scenario(opts).Run(); }

// Answers one offer read from a file with a fresh peer and prints the answer, profile and payload
// type, or an error, as one JSON line.
int AnswerOfferFile(const std::string& path, const std::string& playout) {
  base::Json out = base::Json::object();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    out["error"] = "cannot read " + path;
    print(out);
    return 1;
  }
  // The whole file is read in binary mode, so the offer's CRLF line ends reach the peer unchanged.
  const std::string offer((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  rtc::PeerConfig config;
  // The playout delay extension's minimum and maximum, in 10 ms steps: none at all, or up to 100 ms.
  if (playout == "immediate") config.playout_delay = std::array<uint8_t, 3>{0, 0, 0};
  if (playout == "short") config.playout_delay = std::array<uint8_t, 3>{0, 0, 10};
  auto peer = rtc::Peer::New(std::move(config));
  if (!peer) {
    out["error"] = peer.error().message();
    print(out);
    return 1;
  }
  // The peer is closed right after answering; only the answer's text is used.
  auto answer = (*peer)->ApplyOffer(offer, base::Context::Background().WithTimeout(std::chrono::seconds(10)));
  (*peer)->Close();
  if (!answer) {
    out["error"] = answer.error().message();
    print(out);
    return 1;
  }
  out["answer"] = answer->sdp;
  out["profile"] = answer->profile;
  out["payloadType"] = answer->payload_type;
  print(out);
  return 0;
}

}  // namespace corvantis::rtcprobe
