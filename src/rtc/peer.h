// A send-only WebRTC peer for one viewer: the browser's offer in, our answer out, then one
// H.264 track. The service relays one offer and one answer, so there is no trickle: the
// viewer's candidates come in the offer and all of ours go into the answer.
//
// Each peer has a thread of its own (ICE, DTLS, the pacer, the reports), and every callback
// runs on it. SendFrame never waits for the network. Once Close() has returned on another
// thread no callback runs; called from inside a callback, Close() returns at once. A peer is
// never destroyed on its own thread (from inside one of its callbacks).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rtc/ice_url.h"
#include "rtc/mdns.h"
#include "rtc/sdp.h"

namespace corvantis::rtc {

enum class PeerState { New, Connecting, Connected, Disconnected, Failed, Closed };

// "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view PeerStateName(PeerState s);

struct Timers {
  std::chrono::milliseconds gather{2000};         // the longest the answer waits for our candidates
  std::chrono::milliseconds disconnected{5000};   // silence from the viewer before disconnected
  std::chrono::milliseconds failed{15000};        // more silence before failed
  std::chrono::milliseconds dtls{10000};          // the longest the DTLS handshake may take once ICE connects
};

struct PeerConfig {
  std::vector<IceServer> ice_servers;
  std::vector<std::string> h264 = DefaultH264();
  std::optional<std::array<uint8_t, 3>> playout_delay;
  int64_t start_bps = 1'000'000, min_bps = 150'000, max_bps = 2'500'000;
  std::string stream_id = "studio", track_id = "video";
  Timers timers;
  bool relay_only = false;
  std::shared_ptr<MdnsResolver> mdns;  // resolves the viewer's .local candidates; none makes the real one
  std::string tls_ca_file;             // roots for turns: relays; empty is the system's
  // The addresses host candidates are gathered on; empty is the machine's.
  std::vector<std::string> addresses;
  std::function<void(PeerState, std::string_view why)> on_state;
  std::function<void()> on_keyframe_request;    // PLI or FIR, at most once per 300 ms
  std::function<void(int64_t)> on_target_bitrate;  // on changes of 5 % or more
};

struct PeerAnswer {
  std::string sdp;
  std::string profile_level_id;  // ours, lower case
  std::string profile;           // "high", "main" or "baseline"
  int payload_type = 0;          // the offer's
};

// One access unit in Annex B form, SPS and PPS before each IDR.
struct Frame {
  std::span<const uint8_t> annexb;
  int64_t pts_us = 0;
  bool keyframe = false;
};

struct PeerStats {
  int64_t packets = 0, frames = 0, bytes = 0;  // media sent (RTP packets, access units, payload bytes)
  int64_t retransmitted = 0;                    // packets sent again for a NACK
  int64_t nacks = 0;                            // NACK requests received
  int64_t keyframe_requests = 0;                // PLIs and FIRs received
  int64_t padding_packets = 0;                  // probes
  int64_t target_bps = 0;
  int64_t rtt_us = 0;                           // 0 until a report says
  std::string local_candidate_type;             // of the selected pair, empty before
};

class Peer {
 public:
  static base::Result<std::unique_ptr<Peer>> New(PeerConfig config);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Reads the offer and answers it, waiting at most `timers.gather` for our candidates. Fails
  // with "offer refused: …", "the browser takes none of these H.264 profiles", "the offer has
  // no video to receive: …" or "no answer: …". Once only.
  base::Result<PeerAnswer> ApplyOffer(std::string_view sdp, const base::Context& ctx);

  // Packetizes the unit and queues it for the pacer. Before the peer is connected, and until a
  // key frame after each connect, units are dropped (nothing is sent).
  base::Status SendFrame(const Frame& frame);

  int64_t TargetBitrate() const;
  PeerState State() const;
  PeerStats Stats() const;

  void Close();

  struct impl;

 private:
  explicit Peer(std::shared_ptr<impl> i);
  std::shared_ptr<impl> i_;
};

}  // namespace corvantis::rtc
