// The WebRTC send path: 10 s of 1280 × 720 video at 30 fps and 2,500,000 bit/s through a real
// peer (SendFrame, the packetizer, the pacer, SRTP at send time, libnice's UDP on loopback) to a
// viewer made of the stack's own parts (ICE, DTLS, SRTP) that receives, and answers as a
// browser does: transport-wide feedback every 100 ms and a receiver report every second.
//
// The access units are the real encoder's (libx264, high profile, the moving test scene), made
// once before any timing, a key frame every 2 s: on this scene the key frames come to about
// 120 kB and the others to about 8 kB. They are fed in real time, one per 33.3 ms, so one
// iteration takes 10 s.
//
// Counters of BM_RtcSendPath:
//   core_pct  CPU time of the sending side over the wall time, in percent of one core: the whole
//             process (the peer's thread, the feeding thread, any library thread) less the
//             viewer's thread. Setup (encoding, the handshake) is outside.
//   loop_pct  the same less the feeding thread: the peer's own thread (and any library thread).
//   packets   media packets the peer sent; Mbps: the bytes the viewer received (SRTP packets,
//             the UDP payloads) over the 10 s.
//   x_srtp    the sending side's CPU time over what libsrtp2's protect alone takes for the same
//             packets (BM_RtcSrtpProtect's work, on this profile).
//
// BM_RtcOfferToFirstFrame and BM_RtcEstimator run corvantis-rtcprobe against headless Chromium
// (see their comments below); they are the slow ones.
#if !defined(_WIN32)

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/signal.h"
#include "rnd/rnd.h"
#include "rtc/demux.h"
#include "rtc/peer.h"
#include "rtc/rtcp.h"
#include "rtc/rtp.h"
#include "rtc/srtp_keys.h"
#include "rtc/srtp_srtp.h"
#include "testing/locations.h"
#include "testing/nv12_scene.h"
#include "testing/rtc_viewer.h"
#include "view/encoder.h"

namespace corvantis::rtc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kW = 1280, kH = 720, kFps = 30, kSeconds = 10;
constexpr int kFrames = kFps * kSeconds;
constexpr int kKeyEvery = 2 * kFps;
constexpr int64_t kBitrate = 2'500'000;
constexpr auto kFrameTime = std::chrono::microseconds(1'000'000 / kFps);
constexpr uint8_t kTransportSequenceId = testing::RtcViewer::kTransportSequenceId;

double clockSeconds(clockid_t c) {
  timespec ts{};
  clock_gettime(c, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// ---- the video ----

struct Unit {
  std::vector<uint8_t> annexb;
  bool keyframe = false;
};

// The 10 s of video, encoded once.
const base::Result<std::vector<Unit>>& video() {
  static const base::Result<std::vector<Unit>> all = []() -> base::Result<std::vector<Unit>> {
    auto enc = view::newEncoder({{"libx264", false, nullptr}}, kW, kH, kFps, kBitrate, view::kProfileHigh);
    if (!enc) return base::Fail(enc.error());
    testing::nv12Scene scene(kW, kH);
    std::vector<uint8_t> picture;
    std::vector<Unit> units;
    for (int t = 0; t < kFrames; ++t) {
      scene.picture(t, picture);
      auto r = (*enc)->encode(picture, int64_t(t) * 10'000'000 / kFps, t % kKeyEvery == 0);
      if (!r.error) return base::Fail(r.error.error());
      for (auto& u : r.units) units.push_back({std::move(u.au), u.keyframe});
    }
    (*enc)->close();
    if (units.empty() || !units[0].keyframe) return base::Fail("bench_video", "the encoder gave no key frame first");
    return units;
  }();
  return all;
}

// The packets the peer makes of the video, with their transport-wide numbers.
std::vector<RtpPacket> packetsOf(const std::vector<Unit>& units) {
  RtpStreamConfig config;
  config.ssrc = 0x2468ACE0;
  config.payload_type = 102;
  config.first_sequence = 1000;
  config.timestamp_offset = 5000;
  config.ids = {.transport_sequence = kTransportSequenceId, .mid = testing::RtcViewer::kMidId};
  config.mid = "0";
  H264Packetizer packetizer(config);
  std::vector<RtpPacket> out;
  uint16_t transport = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    for (RtpPacket& p : packetizer.Packetize(units[i].annexb, int64_t(i) * kFrameTime.count())) {
      p.SetTransportSequence(++transport);
      out.push_back(std::move(p));
    }
  }
  return out;
}

// CPU seconds libsrtp2 takes to protect `packets` on this thread, one after another in one
// buffer as a sender would (the copy into the buffer included).
base::Result<double> protectAlone(SrtpProfile profile, const std::vector<RtpPacket>& packets) {
  auto bytes = [](size_t n) {
    std::vector<uint8_t> b(n);
    for (uint8_t& x : b) x = uint8_t(rnd::U32());
    return b;
  };
  SrtpKeys keys;
  keys.profile = profile;
  keys.client_key = bytes(SrtpKeyLength(profile));
  keys.client_salt = bytes(SrtpSaltLength(profile));
  keys.server_key = bytes(SrtpKeyLength(profile));
  keys.server_salt = bytes(SrtpSaltLength(profile));
  auto session = SrtpSession::New(keys, DtlsRole::kClient);
  if (!session) return base::Fail(session.error());
  std::vector<uint8_t> buffer(kMaxRtpPacketSize + kSrtpMaxOverhead);
  const double cpu0 = clockSeconds(CLOCK_THREAD_CPUTIME_ID);
  for (const RtpPacket& p : packets) {
    std::memcpy(buffer.data(), p.bytes.data(), p.bytes.size());
    auto n = (*session)->ProtectRtp(buffer, p.bytes.size());
    if (!n) return base::Fail(n.error());
    benchmark::DoNotOptimize(buffer.data());
  }
  return clockSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
}

// ---- the viewer ----

void put16(std::vector<uint8_t>& b, uint32_t v) { b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)}); }
void put24(std::vector<uint8_t>& b, uint32_t v) { b.insert(b.end(), {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}); }
void put32(std::vector<uint8_t>& b, uint32_t v) {
  b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

// The viewer: counts what arrives, and sends the RTCP a browser sends while it receives.
class Viewer {
 public:
  static constexpr uint32_t kSsrc = 0x11111111;

  base::Status Start() {
    auto v = testing::RtcViewer::Start(
        {.media = [this](std::span<const uint8_t> d, SrtpSession& s) { receive(d, s); }, .closed = {}});
    if (!v) return base::Fail(v.error());
    link_ = std::move(*v);
    link_->Run([&] { pthread_getcpuclockid(pthread_self(), &cpu_); });
    return {};
  }

  ~Viewer() {
    if (!link_) return;
    link_->Run([&] {
      if (timer_ != 0) link_->Loop().Cancel(timer_);
    });
    link_.reset();  // no callback comes once it is gone
  }

  base::Result<std::string> Offer() { return link_->Offer(); }

  base::Status Answer(const std::string& text) {
    if (auto s = link_->Answer(text); !s) return s;
    link_->Run([&] { timer_ = link_->Loop().After(100ms, [this] { report(); }); });
    return {};
  }

  struct Counts {
    int64_t packets = 0, bytes = 0;
  };
  Counts Received() {
    std::lock_guard lock(mu_);
    return counts_;
  }
  // Waits until at least `packets` RTP packets have come; false after 20 s.
  bool WaitForPackets(int64_t packets) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 20s, [&] { return counts_.packets >= packets; });
  }
  // The viewer's thread CPU clock, and the SRTP profile agreed on (once connected).
  clockid_t Cpu() const { return cpu_; }
  std::optional<SrtpProfile> Profile() {
    return link_->Run([&]() -> std::optional<SrtpProfile> {
      return link_->Srtp() != nullptr ? std::optional(link_->Srtp()->Profile()) : std::nullopt;
    });
  }

 private:
  int64_t nowUs() const { return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_).count(); }

  // RTP and RTCP, on the link's loop.
  void receive(std::span<const uint8_t> d, SrtpSession& srtp) {
    plain_.assign(d.begin(), d.end());
    if (IsRtcp(d)) {
      if (!srtp.UnprotectRtcp(plain_)) return;
      const Rtcp r = ParseRtcp(plain_);
      if (!r.sender_reports.empty()) {
        lastSr_ = CompactNtp(r.sender_reports.back().ntp);
        lastSrUs_ = nowUs();
      }
      return;
    }
    if (!srtp.UnprotectRtp(plain_)) return;
    const auto v = ParseRtp(plain_);
    if (!v) return;
    peerSsrc_ = v->header.ssrc;
    const uint16_t seq = v->header.sequence;
    if (!highest_) {
      highest_ = seq;
    } else if (int16_t(uint16_t(seq - uint16_t(*highest_))) > 0) {
      if (seq < uint16_t(*highest_)) *highest_ += 0x10000;  // wrapped: one more cycle
      *highest_ = (*highest_ & 0xFFFF0000u) | seq;
    }
    for (const RtpExtension& e : v->header.extensions) {
      if (e.id == kTransportSequenceId && e.value.size() == 2) {
        arrivals_.push_back({uint16_t(e.value[0] << 8 | e.value[1]), nowUs()});
      }
    }
    std::lock_guard lock(mu_);
    counts_.packets++;
    counts_.bytes += int64_t(d.size());
    changed_.notify_all();
  }

  // Transport-wide feedback for what came since the last one; a receiver report once a second.
  void report() {
    timer_ = link_->Loop().After(100ms, [this] { report(); });
    if (link_->Srtp() == nullptr || peerSsrc_ == 0) return;
    if (!arrivals_.empty()) send(feedback());
    if (nowUs() >= nextRrUs_) {
      nextRrUs_ = nowUs() + 1'000'000;
      std::vector<uint8_t> rr = {0x81, 201, 0, 7};
      put32(rr, kSsrc);
      put32(rr, peerSsrc_);
      put32(rr, 0);  // nothing lost
      put32(rr, highest_.value_or(0));
      put32(rr, 0);  // jitter
      put32(rr, lastSr_);
      put32(rr, lastSr_ == 0 ? 0 : uint32_t((nowUs() - lastSrUs_) * 65536 / 1'000'000));
      send(std::move(rr));
    }
  }

  // Every arrival as a two-bit status with a 16-bit delta; numbers not seen are lost.
  std::vector<uint8_t> feedback() {
    const uint16_t base = arrivals_.front().sequence;
    uint16_t count = 1;
    for (const Arrival& a : arrivals_) count = std::max<uint16_t>(count, uint16_t(a.sequence - base + 1));
    std::vector<std::optional<int64_t>> at(count);
    for (const Arrival& a : arrivals_) {
      if (uint16_t(a.sequence - base) < count) at[uint16_t(a.sequence - base)] = a.us;
    }
    arrivals_.clear();
    const int64_t reference = at[0].value_or(0) / 64'000;
    std::vector<uint8_t> p = {0x80 | 15, 205, 0, 0};
    put32(p, kSsrc);
    put32(p, peerSsrc_);
    put16(p, base);
    put16(p, count);
    put24(p, uint32_t(reference) & 0xFFFFFF);
    p.push_back(feedbackCount_++);
    for (size_t i = 0; i < count; i += 7) {
      uint16_t chunk = 0xC000;
      for (size_t k = 0; k < 7; ++k) {
        if (i + k < count && at[i + k]) chunk = uint16_t(chunk | 2u << (2 * (6 - k)));
      }
      put16(p, chunk);
    }
    int64_t t = reference * 64'000;
    for (const auto& a : at) {
      if (!a) continue;
      const int64_t delta = std::clamp<int64_t>((*a - t) / 250, INT16_MIN, INT16_MAX);
      put16(p, uint16_t(int16_t(delta)));
      t += delta * 250;
    }
    while (p.size() % 4 != 0) p.push_back(0);
    p[2] = uint8_t((p.size() / 4 - 1) >> 8);
    p[3] = uint8_t(p.size() / 4 - 1);
    return p;
  }

  void send(std::vector<uint8_t> packet) {
    if (link_->Srtp()->ProtectRtcp(packet)) link_->Send(packet);
  }

  struct Arrival {
    uint16_t sequence;
    int64_t us;
  };

  std::unique_ptr<testing::RtcViewer> link_;
  clockid_t cpu_{};
  const Clock::time_point start_ = Clock::now();
  // The loop's own.
  std::vector<uint8_t> plain_;
  uint32_t peerSsrc_ = 0;
  std::optional<uint32_t> highest_;
  std::vector<Arrival> arrivals_;
  uint8_t feedbackCount_ = 0;
  uint32_t lastSr_ = 0;
  int64_t lastSrUs_ = 0, nextRrUs_ = 0;
  uint64_t timer_ = 0;

  std::mutex mu_;
  std::condition_variable changed_;
  Counts counts_;
};

// ---- the benchmarks ----

void BM_RtcSendPath(benchmark::State& state) {
  const auto& units = video();
  if (!units) {
    state.SkipWithError(units.error().message().c_str());
    return;
  }
  base::Signal connected;
  PeerConfig config;
  config.addresses = {"127.0.0.1"};
  config.on_state = [&](PeerState s, std::string_view) {
    if (s == PeerState::Connected) connected.Fire();
  };
  auto peer = Peer::New(config);
  if (!peer) {
    state.SkipWithError(peer.error().message().c_str());
    return;
  }
  Viewer viewer;
  auto fail = [&](const base::Error& e) { state.SkipWithError(e.message().c_str()); };
  if (auto s = viewer.Start(); !s) return fail(s.error());
  auto offer = viewer.Offer();
  if (!offer) return fail(offer.error());
  auto answer = (*peer)->ApplyOffer(*offer, base::Context::Background());
  if (!answer) return fail(answer.error());
  if (auto s = viewer.Answer(answer->sdp); !s) return fail(s.error());
  if (!connected.WaitFor(20s)) return fail(base::Error("bench_peer", "the peer never connected"));
  const auto profile = viewer.Profile();
  if (!profile) return fail(base::Error("bench_viewer", "the viewer has no SRTP session"));

  double sender = 0, feeder = 0, wall = 0;
  int64_t frame = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const double process0 = clockSeconds(CLOCK_PROCESS_CPUTIME_ID), viewer0 = clockSeconds(viewer.Cpu());
    const double feeder0 = clockSeconds(CLOCK_THREAD_CPUTIME_ID);
    for (size_t i = 0; i < units->size(); ++i, ++frame) {
      std::this_thread::sleep_until(t0 + kFrameTime * int64_t(i));
      const Unit& u = (*units)[i];
      const Frame f{.annexb = u.annexb, .pts_us = frame * kFrameTime.count(), .keyframe = u.keyframe};
      if (auto s = (*peer)->SendFrame(f); !s) return fail(s.error());
    }
    std::this_thread::sleep_until(t0 + kFrameTime * int64_t(units->size()));
    const double viewerCpu = clockSeconds(viewer.Cpu()) - viewer0;
    const double feederCpu = clockSeconds(CLOCK_THREAD_CPUTIME_ID) - feeder0;
    sender += clockSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0 - viewerCpu;
    feeder += feederCpu;
    wall += std::chrono::duration<double>(Clock::now() - t0).count();
  }

  const PeerStats stats = (*peer)->Stats();
  if (!viewer.WaitForPackets(stats.packets + stats.padding_packets + stats.retransmitted)) {
    return fail(base::Error("bench_viewer", "the viewer did not receive everything the peer sent"));
  }
  const auto received = viewer.Received();
  auto alone = protectAlone(*profile, packetsOf(*units));
  if (!alone) return fail(alone.error());
  const double iterations = double(state.iterations());
  state.counters["core_pct"] = sender / wall * 100;
  state.counters["loop_pct"] = (sender - feeder) / wall * 100;
  state.counters["packets"] = double(stats.packets) / iterations;
  state.counters["padding"] = double(stats.padding_packets) / iterations;
  state.counters["Mbps"] = double(received.bytes) * 8 / wall / 1e6;
  state.counters["x_srtp"] = sender / (*alone * iterations);
  state.SetLabel(std::string(SrtpProfileName(*profile)));
  (*peer)->Close();
}
BENCHMARK(BM_RtcSendPath)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// libsrtp2's protect alone over the same packets (one iteration: all of the 10 s), for each
// profile we offer. core_pct is its CPU time over the 10 s the packets stand for.
void BM_RtcSrtpProtect(benchmark::State& state) {
  const auto& units = video();
  if (!units) {
    state.SkipWithError(units.error().message().c_str());
    return;
  }
  const auto profile = state.range(0) == 0 ? SrtpProfile::kAeadAes128Gcm : SrtpProfile::kAes128CmSha1_80;
  const std::vector<RtpPacket> packets = packetsOf(*units);
  double cpu = 0;
  for (auto _ : state) {
    auto took = protectAlone(profile, packets);
    if (!took) {
      state.SkipWithError(took.error().message().c_str());
      return;
    }
    cpu += *took;
  }
  state.counters["packets"] = double(packets.size());
  state.counters["core_pct"] = cpu / double(state.iterations()) / kSeconds * 100;
  state.SetLabel(std::string(SrtpProfileName(profile)));
}
BENCHMARK(BM_RtcSrtpProtect)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// ---- Through corvantis-rtcprobe: real browsers in a network of their own ----
// These start the probe (headless Chromium, aiortc, tc on the namespace's loopback), so they
// need Chromium, aiortc and network namespaces, and take tens of seconds each. A benchmark whose
// probe cannot run says why and is skipped.

struct ProbeOutput {
  std::vector<base::Json> viewers;
  base::Json summary;
  std::string error;  // why the probe gave nothing to read
};

ProbeOutput runProbe(std::vector<std::string> args) {
  base::ProcessOptions o;
  o.argv = {testing::ToolsDir() + "/rtcprobe/corvantis-rtcprobe"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.in = base::Stdio::Null;
  ProbeOutput out;
  auto ran = base::RunCommand(o, {}, std::chrono::minutes(5));
  if (!ran) {
    out.error = ran.error().message();
    return out;
  }
  std::istringstream lines(ran->out);
  for (std::string line; std::getline(lines, line);) {
    auto j = base::ParseJson(line);
    if (!j || !j->is_object()) continue;
    if (j->value("summary", false)) {
      out.summary = *j;
    } else {
      out.viewers.push_back(*j);
    }
  }
  if (!out.summary.is_object()) out.error = "the probe printed no summary: " + ran->err;
  return out;
}

// The median time from the browser's offer reaching the answering side to the browser's first
// frame shown, over 11 runs with one Chromium: ours (first_frame_ms, goal ≤ 150), and aiortc
// answering the same browser (aiortc_ms), the reference.
void BM_RtcOfferToFirstFrame(benchmark::State& state) {
  for (auto _ : state) {
    const ProbeOutput ours = runProbe({"--runs", "11"});
    if (!ours.error.empty() || !ours.summary.value("ok", false) || ours.summary["firstFrameMsMedian"].is_null()) {
      state.SkipWithError((ours.error.empty() ? base::DumpCompact(ours.summary) : ours.error).c_str());
      return;
    }
    const ProbeOutput reference = runProbe({"--runs", "11", "--answerer", "aiortc"});
    state.counters["first_frame_ms"] = ours.summary["firstFrameMsMedian"].get<double>();
    if (reference.error.empty() && reference.summary["firstFrameMsMedian"].is_number()) {
      state.counters["aiortc_ms"] = reference.summary["firstFrameMsMedian"].get<double>();
    }
  }
}
BENCHMARK(BM_RtcOfferToFirstFrame)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The estimator on a capped path: the namespace's loopback limited to KBPS by a token bucket
// (16 kB burst, 50 ms of queue), noise for the picture (which no encoder squeezes below its
// target), 10 s after the first frame. The counters are the table:
//   within_ms   when our target first came within 15 % of the cap, counted from connecting
//               (goal ≤ 5000; -1 when it never did)
//   loss_pct    the share of our packets the browser lost, over the run (goal ≤ 2)
//   target_kbps our target at the end; sent_kbps what went out, media only, on average.
void BM_RtcEstimator(benchmark::State& state) {
  const int cap = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const ProbeOutput r = runProbe({"--cap", std::to_string(cap), "--pattern", "noise", "--seconds", "10"});
    if (!r.error.empty() || r.viewers.empty()) {
      state.SkipWithError((r.error.empty() ? base::DumpCompact(r.summary) : r.error).c_str());
      return;
    }
    const base::Json& v = r.viewers.front();
    state.counters["within_ms"] = v["withinMs"].is_number() ? v["withinMs"].get<double>() : -1.0;
    state.counters["loss_pct"] = v.value("lossPct", 0.0);
    state.counters["target_kbps"] = v.value("targetKbps", 0.0);
    state.counters["sent_kbps"] = v.value("sentKbps", 0.0);
  }
}
BENCHMARK(BM_RtcEstimator)->Arg(1000)->Arg(2500)->Arg(5000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvantis::rtc

#endif  // !_WIN32
