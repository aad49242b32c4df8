// The peer: ICE, DTLS-SRTP, the packetizer, the pacer, the estimator, the NACK history and
// the reports, joined on the peer's loop.
#include "rtc/peer.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <mutex>
#include <thread>

#include "base/signal.h"
#include "rnd/rnd.h"
#include "rtc/demux.h"
#include "rtc/dtls_openssl.h"
#include "rtc/estimator.h"
#include "rtc/ice.h"
#include "rtc/loop.h"
#include "rtc/nack.h"
#include "rtc/pacer.h"
#include "rtc/rtcp.h"
#include "rtc/rtp.h"
#include "rtc/srtp_srtp.h"
#include "rtc/turns.h"

namespace corvantis::rtc {
namespace {

using Clock = std::chrono::steady_clock;

// Steady-clock microseconds, used for every timer and pacer time, so changes to the wall clock do
// not affect them.
int64_t monoUs() { return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count(); }
// Wall-clock microseconds, used only for sender-report NTP times and for round trips computed from
// report blocks.
int64_t unixUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
int64_t us(std::chrono::milliseconds ms) { return ms.count() * 1000; }

// Runs `fn` on `loop` and waits for its result.
template <typename F>
auto onLoop(Loop& loop, F fn) -> decltype(fn()) {
  // Runs inline when already on the loop, since posting and then waiting there would deadlock.
  // Otherwise `task` lives on this stack and is posted by reference; result.get() blocks until the
  // loop has run it.
  if (loop.OnLoop()) return fn();
  std::packaged_task<decltype(fn())()> task(std::move(fn));
  auto result = task.get_future();
  loop.Post([&task] { task(); });
  return result.get();
}

// The first address `host` has, as text; the host itself when it is an address.
base::Result<std::string> resolve(const std::string& host, bool tcp) {
  // A literal address is returned in its canonical text form, with no lookup.
  if (auto ip = IpAddress::Parse(host)) return ip->ToString();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // The socket type follows how the server will be reached: TCP for TURN over TCP or TLS.
  hints.ai_socktype = tcp ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0 || list == nullptr) {
#ifdef _WIN32
    const char* why = ::gai_strerrorA(rc);
#else
    const char* why = ::gai_strerror(rc);
#endif
    return base::Fail("ice_server_unresolved", "the ICE server " + host + " has no address: " + why);
  }
  // Only the first result is used; NI_NUMERICHOST makes getnameinfo write the numeric address
  // rather than a name.
  char text[NI_MAXHOST] = {};
  ::getnameinfo(list->ai_addr, list->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
  ::freeaddrinfo(list);
  return std::string(text);
}

}  // namespace

std::string_view PeerStateName(PeerState s) {
  switch (s) {
    case PeerState::New: return "new";
    case PeerState::Connecting: return "connecting";
    case PeerState::Connected: return "connected";
    case PeerState::Disconnected: return "disconnected";
    case PeerState::Failed: return "failed";
    case PeerState::Closed: return "closed";
  }
  // Reached only for a value outside the enum.
  return "new";
}

// Held in a shared_ptr so that resolver threads and posted tasks can keep weak references and skip
// their work once the peer is gone.
struct Peer::impl : std::enable_shared_from_this<impl> {
  PeerConfig cfg;
  IceServers servers;
  std::unique_ptr<Loop> loop;

  // Set once, read by any thread.
  std::atomic<PeerState> state{PeerState::New};
  // Set by Close; once it is true, no owner callback is called.
  std::atomic<bool> closing{false};
  // True in Connected, and still true in Disconnected if Connected was reached before; SendFrame
  // drops frames while it is false.
  std::atomic<bool> connected{false};
  // Lets ApplyOffer run only once.
  std::atomic<bool> answered{false};
  // The latest target from the estimator, read by Stats and TargetBitrate and used to cap resends.
  std::atomic<int64_t> target{0};

  // The send side, shared by SendFrame's caller and the loop (padding for probes).
  mutable std::mutex sendMu;
  std::optional<H264Packetizer> packetizer;
  // Frames are dropped until a key frame arrives; this is set again whenever SRTP starts.
  bool waitingKey = true;

  // Counters (any thread reads).
  std::atomic<int64_t> packets{0}, frames{0}, bytes{0}, retransmitted{0}, nacks{0}, keyRequests{0}, padding{0}, rtt{0};
  mutable std::mutex typeMu;
  std::string candidateType;

  // The loop's own.
  std::unique_ptr<Ice> ice;
  std::vector<std::unique_ptr<TlsBridge>> bridges;
  std::unique_ptr<Dtls> dtls;
  DtlsRole role = DtlsRole::kClient;
  std::unique_ptr<SrtpSession> srtp;
  std::optional<RtcpReader> rtcp;
  NackHistory history;
  std::unique_ptr<Pacer> pacer;
  std::unique_ptr<Estimator> estimator;
  bool transportCc = false;
  uint32_t ssrc = 0;
  std::string cname;
  // Transport-wide sequence number; it starts at a random value and wraps at 16 bits.
  uint16_t transportSequence = 0;
  // Media packet and payload byte counts for the sender report, kept at 32 bits.
  uint32_t srPackets = 0, srOctets = 0;
  int64_t lastHeardUs = 0, iceConnectedUs = 0, nextReportUs = 0, nextCheckUs = 0;
  TargetReporter reporter;
  // Id of the pending wake-up timer, 0 when there is none; wakeAtUs is the time it fires.
  uint64_t wake = 0;
  int64_t wakeAtUs = 0;
  // Fired when ICE finishes gathering; ApplyOffer waits on it off the loop.
  base::Signal gathered;

  // The viewer's .local names, resolved off the loop.
  base::Context resolving = base::Context::Background().WithCancel();
  std::mutex resolversMu;
  std::vector<std::thread> resolvers;

  // ---- state ----

  void setState(PeerState next, std::string_view why) {
    const PeerState was = state.load();
    if (was == next || was == PeerState::Closed || was == PeerState::Failed) return;
    state.store(next);
    if (next == PeerState::Connected || next == PeerState::Disconnected) {
      connected.store(next == PeerState::Connected || connected.load());
    } else {
      connected.store(false);
    }
    if (cfg.on_state && !closing.load()) cfg.on_state(next, why);
  }

  // A failed peer tears its transport down without sending a BYE.
  void fail(std::string_view why) {
    if (state.load() == PeerState::Failed || state.load() == PeerState::Closed) return;
    setState(PeerState::Failed, why);
    shutdown(false);
  }

  // Ends the transport on the loop: close_notify and BYE when `polite`.
  void shutdown(bool polite) {
    // The BYE goes out before DTLS close_notify and only while SRTP and ICE both exist, since the
    // SRTP keys are gone once srtp is reset.
    if (polite && srtp && ice) {
      std::vector<uint8_t> bye = WriteBye(ssrc);
      if (srtp->ProtectRtcp(bye)) ice->Send(bye);
    }
    if (dtls) dtls->Close();
    // The timer is cancelled before the members are reset, so a pending tick cannot run against
    // them.
    if (wake != 0) loop->Cancel(wake), wake = 0;
    srtp.reset();
    dtls.reset();
    ice.reset();
    bridges.clear();
    pacer.reset();
  }

  // ---- receiving ----

  void onIceState(IceState s) {
    const int64_t now = monoUs();
    if (s == IceState::Connected) {
      lastHeardUs = now;
      {
        std::lock_guard lock(typeMu);
        candidateType = ice ? ice->SelectedType() : "";
      }
      if (iceConnectedUs == 0) {
        iceConnectedUs = now;
        if (dtls && role == DtlsRole::kClient) dtls->Start(now);
        afterDtls(now);
      }
    } else if (s == IceState::Failed) {
      // The failure message depends on whether ICE had ever connected.
      fail(iceConnectedUs == 0 ? "ICE found no path to the viewer" : "the viewer's consent to receive was lost");
      return;
    }
    schedule();
  }

  // Every datagram counts as hearing from the viewer, and brings a Disconnected peer with SRTP
  // back to Connected. Of RTP-class packets only RTCP is read, because this peer sends media and
  // takes none in.
  void onPacket(std::span<const uint8_t> datagram) {
    const int64_t now = monoUs();
    lastHeardUs = now;
    if (state.load() == PeerState::Disconnected && srtp) setState(PeerState::Connected, "");
    switch (ClassifyPacket(datagram)) {
      case DatagramKind::kDtls:
        if (dtls) {
          dtls->HandleDatagram(datagram, now);
          afterDtls(now);
        }
        break;
      case DatagramKind::kRtp:
        if (srtp && IsRtcp(datagram)) onRtcp(datagram, now);
        break;
      default: break;
    }
    schedule();
  }

  // Reads the DTLS state after each input to it. SRTP is set up once, on the first Connected
  // state, from the keys DTLS exported. The first sender report is then due at once.
  void afterDtls(int64_t now) {
    if (!dtls) return;
    switch (dtls->State()) {
      case DtlsState::kConnected: {
        if (srtp) return;
        auto s = SrtpSession::New(*dtls->Keys(), role);
        if (!s) return fail("SRTP could not start: " + s.error().message());
        srtp = std::move(*s);
        {
          std::lock_guard lock(sendMu);
          // A fresh SRTP session waits for a key frame, so the first frame the viewer gets can be
          // decoded.
          waitingKey = true;
        }
        nextReportUs = now;
        setState(PeerState::Connected, "");
        break;
      }
      case DtlsState::kFailed:
        return fail(dtls->Failure() ? dtls->Failure()->message() : "the DTLS handshake failed");
      case DtlsState::kClosed:
        // A close_notify from the viewer ends the peer as Closed, not Failed, and without a BYE.
        setState(PeerState::Closed, "the viewer closed the connection");
        shutdown(false);
        return;
      default: break;
    }
  }

  // Decrypts a copy of the datagram, then hands on what it carries. Key-frame requests go to the
  // owner, round trips to the NACK history, and reports and feedback to the estimator. NACKed
  // packets go to the pacer as retransmissions, and last the new target goes to the pacer.
  void onRtcp(std::span<const uint8_t> datagram, int64_t now) {
    std::vector<uint8_t> plain(datagram.begin(), datagram.end());
    // A packet that fails SRTP checks is ignored, with no change of state.
    if (!srtp->UnprotectRtcp(plain)) return;
    RtcpReader::Read read = rtcp->Take(plain, now);
    if (read.keyframe) {
      keyRequests++;
      if (cfg.on_keyframe_request && !closing.load()) cfg.on_keyframe_request();
    }
    for (const ReportBlock& block : read.our_reports) {
      const auto r = RoundTripUs(block, unixUs());
      if (r) {
        rtt.store(*r);
        history.SetRtt(*r);
      }
      // A block without a round-trip time reaches the estimator with 0.
      estimator->OnReceiverReport(block, r.value_or(0), now);
    }
    for (const TransportFeedback& fb : read.rtcp.transport_feedback) estimator->OnTransportFeedback(fb, now);
    if (!read.nacked.empty()) {
      nacks += static_cast<int64_t>(read.nacked.size());
      // Resends take at most the target bitrate: more would feed the loss that asked for them.
      for (RtpPacket& p : history.Resend(read.nacked, now, target.load())) {
        pacer->Enqueue(std::move(p), PacketKind::retransmission, now);
      }
    }
    retarget(now);
  }

  // Hands the estimator's target to the pacer (and the caller, on a change of 5 % or more),
  // and its probes to the pacer.
  void retarget(int64_t now) {
    if (!estimator || !pacer) return;
    const int64_t bps = estimator->TargetBps();
    target.store(bps);
    pacer->SetTargetBitrate(bps);
    // reporter.Update returns a value only when the change is large enough to report.
    if (auto changed = reporter.Update(bps); changed && cfg.on_target_bitrate && !closing.load()) {
      cfg.on_target_bitrate(*changed);
    }
    // A probe is media sent faster, topped up with padding behind it: it waits for the first
    // media packet. Taken before, it would end at once with nothing sent and measure nothing.
    if (packets.load() == 0) return;
    while (auto probe = estimator->NextProbe(now)) pacer->CreateProbeCluster(*probe);
  }

  // ---- sending ----

  void sendRtp(RtpPacket& p, PacketKind kind, int probe, int64_t now) {
    // Transport-wide numbers are given after pacing, in send order, so the estimator sees the
    // order on the wire. The estimator is told only when SetTransportSequence succeeds.
    if (transportCc && p.SetTransportSequence(++transportSequence)) {
      estimator->OnPacketSent(transportSequence, p.bytes.size(), now, probe >= 0 ? std::optional<int>(probe) : std::nullopt);
    }
    // Only media is stored for resending; retransmissions and padding are not stored again.
    if (kind == PacketKind::media) history.Put(p, now);
    // SRTP encrypts a copy, so the stored packet stays plain.
    std::vector<uint8_t> wire = p.bytes;
    // A packet that fails protection or sending is not counted.
    if (!srtp->ProtectRtp(wire) || !ice->Send(wire)) return;
    switch (kind) {
      case PacketKind::media:
        packets++;
        bytes += static_cast<int64_t>(p.payload_size);
        srPackets++;
        srOctets += static_cast<uint32_t>(p.payload_size);
        break;
      case PacketKind::retransmission: retransmitted++; break;
      case PacketKind::padding: padding++; break;
    }
  }

  void sendReport(int64_t now) {
    SenderInfo info;
    info.ssrc = ssrc;
    const int64_t wall = unixUs();
    info.ntp = NtpFromUs(wall);
    {
      std::lock_guard lock(sendMu);
      // The packetizer is shared with SendFrame's thread, so its RTP time is read under sendMu.
      info.rtp_time = packetizer->RtpTime(packetizer->Started() ? wall : 0);
    }
    info.packet_count = srPackets;
    info.octet_count = srOctets;
    std::vector<uint8_t> sr = WriteSenderReport(info, cname);
    if (srtp->ProtectRtcp(sr)) ice->Send(sr);
    nextReportUs = now + 1'000'000;
  }

  // Everything due now, then the next wake-up. Called by the wake-up timer and whenever media is
  // queued; a timer still pending stays (schedule() moves it when it must come sooner).
  void tick() {
    // DTLS timeouts run first, because they can fail the peer and clear ice.
    const int64_t now = monoUs();
    if (dtls) {
      if (auto t = dtls->NextTimeout(now); t && *t <= now) {
        dtls->HandleTimeout(now);
        afterDtls(now);
      }
    }
    // shutdown may have reset ice during DTLS handling, and then nothing more is done.
    if (!ice) return;
    if (srtp && pacer) {
      for (Pacer::Sent& s : pacer->Process(now)) sendRtp(s.packet, s.kind, s.probe_cluster, now);
      if (now >= nextReportUs) sendReport(now);
    }
    // Liveness and the estimator's target are checked every 250 ms.
    if (now >= nextCheckUs) {
      nextCheckUs = now + 250'000;
      check(now);
      // check may have failed the peer and torn down the transport.
      if (!ice) return;
      retarget(now);
    }
    schedule();
  }

  // The viewer's silence, and a handshake that takes too long.
  void check(int64_t now) {
    if (iceConnectedUs != 0 && !srtp && now - iceConnectedUs >= us(cfg.timers.dtls)) {
      return fail("the DTLS handshake took longer than " + std::to_string(cfg.timers.dtls.count() / 1000) + " s");
    }
    if (!srtp) return;
    const int64_t silent = now - lastHeardUs;
    if (silent >= us(cfg.timers.disconnected) + us(cfg.timers.failed)) {
      return fail("nothing came from the viewer for " +
                  std::to_string((cfg.timers.disconnected + cfg.timers.failed).count() / 1000) + " s");
    }
    if (silent >= us(cfg.timers.disconnected) && state.load() == PeerState::Connected) {
      setState(PeerState::Disconnected, "nothing came from the viewer for a while");
    }
  }

  // Picks the earliest of the check, pacer, report and DTLS times, never in the past. An existing
  // timer is kept when it fires no later; otherwise it is replaced.
  void schedule() {
    if (!ice) return;
    const int64_t now = monoUs();
    int64_t next = nextCheckUs;
    if (srtp && pacer) next = std::min({next, pacer->NextProcessTime(), nextReportUs});
    if (dtls) {
      if (auto t = dtls->NextTimeout(now)) next = std::min(next, *t);
    }
    next = std::max(next, now);
    if (wake != 0 && wakeAtUs <= next) return;
    if (wake != 0) loop->Cancel(wake);
    wakeAtUs = next;
    // Rounds up to whole milliseconds so the timer never fires before the time asked for: 1200 µs
    // becomes 2 ms.
    const auto delay = std::chrono::milliseconds((next - now + 999) / 1000);
    wake = loop->After(delay, [this] {
      wake = 0;  // this timer has fired
      tick();
    });
  }

  // ---- the offer ----

  base::Result<IceSettings> iceSettings() {
    // STUN and TURN hosts that do not resolve are skipped, as is a TURNS server whose TLS bridge
    // cannot start. A TURNS server is reached through a local TLS bridge, and ICE is given the
    // bridge's loopback port as a plain TCP relay.
    IceSettings s;
    s.relay_only = cfg.relay_only;
    s.addresses = cfg.addresses;
    if (servers.stun) {
      auto ip = resolve(servers.stun->host, false);
      if (ip) s.stun = std::make_pair(*ip, servers.stun->port);
    }
    for (const TurnServer& t : servers.turn) {
      const bool tls = t.url.scheme == IceScheme::kTurns;
      auto ip = resolve(t.url.host, tls || t.url.transport == IceTransport::kTcp);
      if (!ip) continue;
      IceRelay r{.ip = *ip, .port = t.url.port, .username = t.username, .credential = t.credential};
      r.transport = t.url.transport == IceTransport::kTcp || tls ? IceRelay::Transport::Tcp : IceRelay::Transport::Udp;
      if (tls) {
        auto bridge = TlsBridge::Start({.host = t.url.host, .ip = *ip, .port = t.url.port, .ca_file = cfg.tls_ca_file});
        if (!bridge) continue;
        r.ip = "127.0.0.1";
        r.port = (*bridge)->Port();
        bridges.push_back(std::move(*bridge));
      }
      s.relays.push_back(std::move(r));
    }
    return s;
  }

  // Resolves the viewer's .local candidates and adds each as it comes.
  void resolveLater(std::vector<Candidate> names) {
    // cfg.mdns, when set, takes the place of the default resolver.
    std::shared_ptr<MdnsResolver> resolver = cfg.mdns ? cfg.mdns : NewMdnsResolver();
    std::weak_ptr<impl> self = weak_from_this();
    const base::Context ctx = resolving;
    std::lock_guard lock(resolversMu);
    for (Candidate& c : names) {
      // One thread per name. Each holds only a weak reference, so it does not keep a closed peer
      // alive. The result is posted to the loop, because ice belongs to the loop.
      resolvers.emplace_back([self, resolver, ctx, c]() mutable {
        auto ip = resolver->Resolve(c.address, ctx);
        auto me = self.lock();
        if (!ip || !me) return;
        c.address = ip->ToString();
        me->loop->Post([me, line = c.Line()] {
          if (me->ice) me->ice->AddRemote(line);
        });
      });
    }
  }

  // Cancels first so lookups return promptly, then joins outside the lock. A call from one of the
  // resolver threads detaches that thread, since a thread cannot join itself.
  void stopResolvers() {
    resolving.Cancel();
    std::vector<std::thread> done;
    {
      std::lock_guard lock(resolversMu);
      done.swap(resolvers);
    }
    for (std::thread& t : done) {
      if (t.get_id() == std::this_thread::get_id()) t.detach();
      else t.join();
    }
  }
};

Peer::Peer(std::shared_ptr<impl> i) : i_(std::move(i)) {}

// The ICE servers are chosen and the start rate is clamped into [min_bps, max_bps] before the loop
// is created.
base::Result<std::unique_ptr<Peer>> Peer::New(PeerConfig config) {
  auto i = std::make_shared<impl>();
  auto servers = chooseIceServers(config.ice_servers);
  if (!servers) return base::Fail(servers.error());
  i->servers = std::move(*servers);
  i->cfg = std::move(config);
  i->cfg.start_bps = std::clamp(i->cfg.start_bps, i->cfg.min_bps, i->cfg.max_bps);
  i->target.store(i->cfg.start_bps);
  auto loop = Loop::New();
  if (!loop) return base::Fail(loop.error());
  i->loop = std::move(*loop);
  return std::unique_ptr<Peer>(new Peer(std::move(i)));
}

Peer::~Peer() { Close(); }

// Runs on the caller's thread and moves onto the loop for each step that touches loop-owned
// members. First ICE is created there. Then, after waiting off the loop for gathering, the answer
// is written and DTLS, RTP, the estimator and the pacer are set up there.
base::Result<PeerAnswer> Peer::ApplyOffer(std::string_view sdp, const base::Context& ctx) {
  // exchange makes a second call fail even when the first one failed.
  if (i_->answered.exchange(true)) return base::Fail("offer_again", "no answer: the peer has answered an offer already");
  auto n = negotiate(sdp, i_->cfg.h264);
  if (!n) return base::Fail(n.error());
  auto fingerprint = LocalFingerprint();
  if (!fingerprint) return base::Fail(base::Error::Wrap("no answer", fingerprint.error()));
  auto settings = i_->iceSettings();
  if (!settings) return base::Fail(base::Error::Wrap("no answer", settings.error()));

  impl& p = *i_;
  auto started = onLoop(*p.loop, [&]() -> base::Status {
    auto ice = Ice::New(*p.loop, *settings,
                        Ice::Events{.gathered = [&p] { p.gathered.Fire(); },
                                    .state = [&p](IceState s) { p.onIceState(s); },
                                    .packet = [&p](std::span<const uint8_t> d) { p.onPacket(d); }});
    if (!ice) return base::Fail(ice.error());
    p.ice = std::move(*ice);
    return {};
  });
  if (!started) return base::Fail(base::Error::Wrap("no answer", started.error()));

  // Our candidates, as many as come within the gathering time.
  const auto until = Clock::now() + p.cfg.timers.gather;
  // Waits in slices of at most 50 ms, so a cancelled ctx is noticed soon; the answer carries
  // whatever candidates came by the deadline.
  while (!p.gathered.Fired() && Clock::now() < until && !ctx.Done()) {
    p.gathered.WaitFor(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(50)));
  }
  if (ctx.Done()) return base::Fail(base::Error::Wrap("no answer", base::Error("offer_canceled", "the offer was given up")));

  return onLoop(*p.loop, [&]() -> base::Result<PeerAnswer> {
    if (!p.ice) return base::Fail("peer_closed", "no answer: the peer was closed");
    const MediaSection& video = n->offer.media[n->video];
    LocalDescription local;
    // The shift keeps the session id within 63 bits.
    local.session_id = rnd::U64() >> 1;
    local.ice_ufrag = p.ice->Ufrag();
    local.ice_pwd = p.ice->Password();
    local.fingerprint.algorithm = "sha-256";
    // Each byte of the fingerprint starts every third character, as hex pairs with one separator
    // between them: "AB:CD" gives 0xAB, 0xCD.
    for (size_t k = 0; k + 1 < fingerprint->size(); k += 3) {
      local.fingerprint.digest.push_back(static_cast<uint8_t>(std::stoi(fingerprint->substr(k, 2), nullptr, 16)));
    }
    p.ssrc = rnd::U32();
    p.cname = rnd::Token(12);
    local.ssrc = p.ssrc;
    local.cname = p.cname;
    local.stream_id = p.cfg.stream_id;
    local.track_id = p.cfg.track_id;
    for (const std::string& line : p.ice->Candidates()) {
      if (auto c = parseCandidate(line)) local.candidates.push_back(std::move(*c));
    }
    local.gathering_done = p.ice->Gathered();
    local.playout_delay = p.cfg.playout_delay.has_value();
    const Answer written = writeAnswer(*n, local);
    // Close or a failure may have run during gathering; in that case there is no answer.
    if (p.state.load() != PeerState::New) return base::Fail("peer_closed", "no answer: the peer was closed");

    // The viewer's side of ICE: plain candidates now, .local ones once resolved.
    std::vector<std::string> plain;
    std::vector<Candidate> names;
    for (const Candidate& c : video.candidates) {
      // Only UDP candidates are handed to ICE.
      if (c.transport != "udp") continue;
      if (c.IsMdns()) names.push_back(c);
      else plain.push_back(c.Line());
    }
    // End of candidates is signalled only when the offer said so and no .local names are still
    // waiting to be resolved.
    if (auto s = p.ice->SetRemote(video.transport.ice_ufrag, video.transport.ice_pwd, plain,
                                  video.end_of_candidates && names.empty());
        !s) {
      return base::Fail(base::Error::Wrap("no answer", s.error()));
    }
    if (!names.empty()) p.resolveLater(std::move(names));

    // DTLS as the answer says: active is the client.
    p.role = written.setup == Setup::kPassive ? DtlsRole::kServer : DtlsRole::kClient;
    std::vector<DtlsFingerprint> theirs;
    for (const Fingerprint& f : video.transport.fingerprints) {
      const std::string text = f.Text();
      // The fingerprint text is the algorithm, a space, then the digest; only the part after the
      // space is kept.
      theirs.push_back({f.algorithm, text.substr(text.find(' ') + 1)});
    }
    auto dtls = Dtls::New(DtlsOptions{.role = p.role,
                                      .remote_fingerprints = std::move(theirs),
                                      .send = [&p](std::span<const uint8_t> d) {
                                        // DTLS records go out over ICE for as long as ICE exists.
                                        if (p.ice) p.ice->Send(d);
                                      }});
    if (!dtls) return base::Fail(base::Error::Wrap("no answer", dtls.error()));
    p.dtls = std::move(*dtls);

    // The track: one codec, its packetizer, the estimator and the pacer.
    p.transportCc = written.ids.transport_cc != 0 &&
                    std::ranges::any_of(written.feedback, [](const RtcpFeedback& f) { return f.type == "transport-cc"; });
    RtpStreamConfig rtp;
    rtp.ssrc = p.ssrc;
    rtp.payload_type = static_cast<uint8_t>(n->codec.payload_type);
    rtp.first_sequence = static_cast<uint16_t>(rnd::U32());
    rtp.timestamp_offset = rnd::U32();
    rtp.ids = {.transport_sequence = p.transportCc ? written.ids.transport_cc : uint8_t{0},
               .mid = written.ids.mid,
               .playout_delay = written.ids.playout_delay};
    rtp.mid = written.mid;
    if (written.ids.playout_delay != 0) rtp.playout_delay = p.cfg.playout_delay;
    {
      std::lock_guard lock(p.sendMu);
      p.packetizer.emplace(rtp);
    }
    p.rtcp.emplace(p.ssrc);
    p.estimator = std::make_unique<Estimator>(EstimatorConfig{.start_bps = p.cfg.start_bps,
                                                              .min_bps = p.cfg.min_bps,
                                                              .max_bps = p.cfg.max_bps,
                                                              .transport_cc = p.transportCc});
    // Probe padding is made under sendMu, because the pacer calls this on the loop while SendFrame
    // may be packetizing. There is none before the first frame, and each padding packet is at most
    // 255 bytes.
    p.pacer = std::make_unique<Pacer>(p.cfg.start_bps, [&p](size_t size) -> std::optional<RtpPacket> {
      std::lock_guard lock(p.sendMu);
      if (!p.packetizer || !p.packetizer->Started()) return std::nullopt;
      return p.packetizer->Padding(std::min<size_t>(size, 255));
    });
    p.transportSequence = static_cast<uint16_t>(rnd::U32());
    // Makes the first check due on the first tick.
    p.nextCheckUs = monoUs();
    p.setState(PeerState::Connecting, "");
    p.schedule();
    return PeerAnswer{.sdp = written.sdp,
                      .profile_level_id = n->codec.profile_level_id,
                      .profile = n->profile,
                      .payload_type = n->codec.payload_type};
  });
}

// Packetizes on the caller's thread under sendMu, then posts the packets to the loop, which queues
// them in the pacer and ticks at once. Frames that come before the connection, after Close, or
// before the first key frame are dropped without an error.
base::Status Peer::SendFrame(const Frame& frame) {
  impl& p = *i_;
  if (!p.connected.load() || p.closing.load()) return {};
  auto packets = std::make_shared<std::vector<RtpPacket>>();
  {
    std::lock_guard lock(p.sendMu);
    if (!p.packetizer) return {};
    if (p.waitingKey && !frame.keyframe) return {};
    p.waitingKey = false;
    *packets = p.packetizer->Packetize(frame.annexb, frame.pts_us);
  }
  if (packets->empty()) return {};
  p.frames++;
  std::weak_ptr<impl> self = i_;
  // The packets are shared so the posted task can move them out; through the weak reference, a
  // task that outlives the peer does nothing.
  p.loop->Post([self, packets] {
    auto me = self.lock();
    if (!me || !me->pacer) return;
    const int64_t now = monoUs();
    for (RtpPacket& pk : *packets) me->pacer->Enqueue(std::move(pk), PacketKind::media, now);
    me->tick();
  });
  return {};
}

int64_t Peer::TargetBitrate() const { return i_->target.load(); }

PeerState Peer::State() const { return i_->state.load(); }

// Each counter is read on its own, so the values taken together are not one snapshot.
PeerStats Peer::Stats() const {
  const impl& p = *i_;
  PeerStats s;
  s.packets = p.packets.load();
  s.frames = p.frames.load();
  s.bytes = p.bytes.load();
  s.retransmitted = p.retransmitted.load();
  s.nacks = p.nacks.load();
  s.keyframe_requests = p.keyRequests.load();
  s.padding_packets = p.padding.load();
  s.target_bps = p.target.load();
  s.rtt_us = p.rtt.load();
  std::lock_guard lock(p.typeMu);
  s.local_candidate_type = p.candidateType;
  return s;
}

void Peer::Close() {
  impl& p = *i_;
  // Only the first call moves the peer to Closed and shuts it down, on the loop.
  const bool first = !p.closing.exchange(true);
  if (first) {
    auto end = [&p] {
      // The owner closed it: no callback tells it so.
      const PeerState was = p.state.exchange(PeerState::Closed);
      p.connected.store(false);
      // The shutdown is polite, with a BYE, unless the peer had already failed or closed.
      p.shutdown(was != PeerState::Failed && was != PeerState::Closed);
    };
    if (p.loop->OnLoop()) end();
    else onLoop(*p.loop, [&] { end(); });
  }
  // On the loop itself Close only stops the loop, without joining the resolver threads; from any
  // other thread it joins them first.
  if (p.loop->OnLoop()) {
    p.loop->Stop();
    return;
  }
  p.stopResolvers();
  p.loop->Stop();
}

}  // namespace corvantis::rtc
