// RTCP as a sender of one video stream meets it: reading what the viewer sends (compound and
// reduced-size packets) and writing our sender reports and BYE. Times come in as arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/feedback.h"

namespace corvantis::rtc {

// The sender information of an SR.
struct SenderInfo {
  uint32_t ssrc = 0;
  uint64_t ntp = 0;  // 32.32 fixed point seconds since 1900
  uint32_t rtp_time = 0;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;  // payload bytes, without headers and padding
};

struct GenericNack {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  std::vector<uint16_t> sequences;  // as listed: each PID, then the ones its bitmask sets
};

struct PictureLoss {  // PLI
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
};

struct FullIntraRequest {  // FIR, one per entry
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  uint8_t sequence = 0;
};

// Everything one datagram held, in the order found.
struct Rtcp {
  std::vector<SenderInfo> sender_reports;  // the viewer's own SRs
  std::vector<ReportBlock> reports;        // the report blocks of every SR and RR
  std::vector<GenericNack> nacks;
  std::vector<TransportFeedback> transport_feedback;
  std::vector<PictureLoss> picture_losses;
  std::vector<FullIntraRequest> full_intra_requests;
  std::vector<uint32_t> byes;  // SSRCs that left
  int sdes = 0, remb = 0, xr = 0, other = 0;  // recognised, not used
  // Set when parsing stopped at a broken packet: what came before it is kept above, the rest of
  // the datagram is not read. Empty when every packet was read.
  std::string error;
};

// Reads an RTCP datagram. Any packet order is accepted (reduced-size RTCP). Every length is
// checked against the bytes: a packet that runs past the end, has a version other than 2, bad
// padding or content that contradicts its length (a transport-wide feedback whose statuses or
// deltas run past the end, a reserved status symbol, no statuses at all) is broken and ends
// the reading of the datagram, keeping what was read before it. Unknown packet types and
// feedback formats are skipped by their length.
Rtcp ParseRtcp(std::span<const uint8_t> datagram);

// The RTCP reader of one peer: parses, and decides when the viewer asks for a key frame. A
// PLI for our SSRC asks; so does a FIR entry for our SSRC whose sequence number differs from
// the previous FIR's (a repeated one is the same request sent again). Requests closer than
// `kKeyframeRequestGapUs` to the previous one that asked are left out.
inline constexpr int64_t kKeyframeRequestGapUs = 300'000;

class RtcpReader {
 public:
  explicit RtcpReader(uint32_t our_ssrc) : ssrc_(our_ssrc) {}

  struct Read {
    Rtcp rtcp;
    bool keyframe = false;  // call the key frame request now
    std::vector<ReportBlock> our_reports;  // the report blocks about our SSRC
    std::vector<uint16_t> nacked;          // sequence numbers NACKed for our SSRC
  };
  Read Take(std::span<const uint8_t> datagram, int64_t now_us);

 private:
  uint32_t ssrc_;
  std::optional<uint8_t> fir_sequence_;
  std::optional<int64_t> last_keyframe_us_;
};

// NTP time (32.32 seconds since 1900) of a time in microseconds since the Unix epoch. Any
// clock does for round-trip times as long as the SR and the report use the same one.
uint64_t NtpFromUs(int64_t unix_us);
// The middle 32 bits, as LSR carries them.
inline uint32_t CompactNtp(uint64_t ntp) { return uint32_t(ntp >> 16); }

// The round-trip time a report block gives at `now_us` (same clock as the SR's NTP time):
// now − LSR − DLSR. Nothing when the block refers to no SR, or gives more than 60 s; at
// least 1 ms.
std::optional<int64_t> RoundTripUs(const ReportBlock& block, int64_t now_us);

// An SR without report blocks followed by an SDES with our CNAME, as one compound packet.
std::vector<uint8_t> WriteSenderReport(const SenderInfo& info, std::string_view cname);
// A BYE for our SSRC.
std::vector<uint8_t> WriteBye(uint32_t ssrc);

}  // namespace corvantis::rtc
