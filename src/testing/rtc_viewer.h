// Test support: the viewer's end of a WebRTC connection to an rtc::Peer, made of the stack's own
// parts, for the peer's tests and the send path's benchmark. ICE (controlling, on 127.0.0.1),
// DTLS as the server and SRTP, all on a loop of its own. It writes the offer a browser would
// (VP8 and H.264, NACK, PLI, FIR and transport-wide feedback, the transport-wide sequence number
// as extension 3 and the MID as 4) and takes the peer's answer. Header-only, so the benchmarks
// can use it too.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/signal.h"
#include "rtc/demux.h"
#include "rtc/dtls_openssl.h"
#include "rtc/ice.h"
#include "rtc/loop.h"
#include "rtc/sdp.h"
#include "rtc/srtp_srtp.h"

namespace corvantis::testing {

class RtcViewer {
 public:
  static constexpr uint8_t kTransportSequenceId = 3, kMidId = 4;

  struct Events {
    // An RTP or RTCP datagram from the peer once SRTP is up, still protected, and the session
    // that unprotects it.
    std::function<void(std::span<const uint8_t>, rtc::SrtpSession&)> media;
    // The peer closed the DTLS session.
    std::function<void()> closed;
  };

  // Starts the loop and gathers. The events run on the loop; the owner keeps what they touch
  // alive until this is destroyed.
  static base::Result<std::unique_ptr<RtcViewer>> Start(Events events) {
    auto loop = rtc::Loop::New();
    if (!loop) return base::Fail(loop.error());
    std::unique_ptr<RtcViewer> v(new RtcViewer(std::move(*loop), std::move(events)));
    RtcViewer& me = *v;
    auto started = me.Run([&me]() -> base::Status {
      rtc::IceSettings s;
      s.controlling = true;
      s.addresses = {"127.0.0.1"};
      auto ice = rtc::Ice::New(*me.loop_, s,
                               rtc::Ice::Events{.gathered = [&me] { me.gathered_.Fire(); },
                                                .state = [](rtc::IceState) {},
                                                .packet = [&me](std::span<const uint8_t> d) { me.receive(d); }});
      if (!ice) return base::Fail(ice.error());
      me.ice_ = std::move(*ice);
      return {};
    });
    if (!started) return base::Fail(started.error());
    return v;
  }

  ~RtcViewer() {
    Run([this] {
      dtls_.reset();
      ice_.reset();
    });
    loop_->Stop();
  }
  RtcViewer(const RtcViewer&) = delete;
  RtcViewer& operator=(const RtcViewer&) = delete;

  // Runs `fn` on the loop and waits for it.
  template <typename F>
  auto Run(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    loop_->Post([&task] { task(); });
    return result.get();
  }

  rtc::Loop& Loop() { return *loop_; }

  // The offer, once our candidates are gathered (at most 10 s).
  base::Result<std::string> Offer() {
    if (!gathered_.WaitFor(std::chrono::seconds(10))) return base::Fail("viewer_gather", "the viewer gathered nothing");
    auto fp = rtc::LocalFingerprint();
    if (!fp) return base::Fail(fp.error());
    return Run([&] {
      std::string sdp =
          "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\na=msid-semantic: WMS\r\n"
          "m=video 9 UDP/TLS/RTP/SAVPF 96 102\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n"
          "a=ice-ufrag:" + ice_->Ufrag() + "\r\na=ice-pwd:" + ice_->Password() + "\r\n"
          "a=fingerprint:sha-256 " + *fp + "\r\na=setup:actpass\r\na=mid:0\r\n"
          "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
          "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
          "a=recvonly\r\na=rtcp-mux\r\na=rtcp-rsize\r\n"
          "a=rtpmap:96 VP8/90000\r\na=rtpmap:102 H264/90000\r\n"
          "a=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\na=rtcp-fb:102 ccm fir\r\na=rtcp-fb:102 transport-cc\r\n"
          "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";
      for (const std::string& c : ice_->Candidates()) sdp += "a=" + c + "\r\n";
      return sdp + "a=end-of-candidates\r\n";
    });
  }

  // The peer's answer: its candidates and fingerprint. DTLS starts once ICE connects.
  base::Status Answer(std::string_view text) {
    auto a = rtc::parseSdp(text);
    if (!a) return base::Fail(a.error());
    const rtc::MediaSection* v = a->FirstVideo();
    if (v == nullptr) return base::Fail("viewer_answer", "the answer has no video");
    std::vector<std::string> candidates;
    for (const rtc::Candidate& c : v->candidates) candidates.push_back(c.Line());
    std::vector<rtc::DtlsFingerprint> theirs;
    for (const rtc::Fingerprint& f : v->transport.fingerprints) {
      const std::string t = f.Text();
      theirs.push_back({f.algorithm, t.substr(t.find(' ') + 1)});
    }
    return Run([&]() -> base::Status {
      auto d = rtc::Dtls::New(rtc::DtlsOptions{.role = rtc::DtlsRole::kServer, .remote_fingerprints = theirs,
                                               .send = [this](std::span<const uint8_t> out) { ice_->Send(out); }});
      if (!d) return base::Fail(d.error());
      dtls_ = std::move(*d);
      return ice_->SetRemote(v->transport.ice_ufrag, v->transport.ice_pwd, candidates, true);
    });
  }

  // On the loop: the SRTP session once DTLS is up (null before), and a datagram to the peer.
  rtc::SrtpSession* Srtp() const { return srtp_.get(); }
  bool Send(std::span<const uint8_t> datagram) { return ice_ && ice_->Send(datagram); }

 private:
  RtcViewer(std::unique_ptr<rtc::Loop> loop, Events events) : loop_(std::move(loop)), events_(std::move(events)) {}

  void receive(std::span<const uint8_t> d) {
    const auto kind = rtc::ClassifyPacket(d);
    if (kind == rtc::DatagramKind::kDtls && dtls_) {
      dtls_->HandleDatagram(d, 0);
      if (dtls_->State() == rtc::DtlsState::kConnected && !srtp_) {
        if (auto s = rtc::SrtpSession::New(*dtls_->Keys(), rtc::DtlsRole::kServer)) srtp_ = std::move(*s);
      }
      if (dtls_->State() == rtc::DtlsState::kClosed && events_.closed) events_.closed();
      return;
    }
    if (kind == rtc::DatagramKind::kRtp && srtp_ && events_.media) events_.media(d, *srtp_);
  }

  std::unique_ptr<rtc::Loop> loop_;
  Events events_;
  base::Signal gathered_;
  // The loop's own.
  std::unique_ptr<rtc::Ice> ice_;
  std::unique_ptr<rtc::Dtls> dtls_;
  std::unique_ptr<rtc::SrtpSession> srtp_;
};

}  // namespace corvantis::testing
