// RTP packets of the one video stream a viewer receives: the header with its extensions, the
// H.264 packetizer (packetization mode 1: single NAL unit, STAP-A, FU-A) and, for tests and
// fuzzing, the matching depacketizer. Nothing here keeps a clock: times come in as arguments.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvantis::rtc {

// Every packet we send, header and extensions included, before SRTP adds its tag.
inline constexpr size_t kMaxRtpPacketSize = 1200;

// The header extensions we write, by the URI the SDP names them with.
inline constexpr std::string_view kTransportSequenceUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr std::string_view kMidUri = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr std::string_view kPlayoutDelayUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// One header extension element. Ids 1 to 14 with values of 1 to 16 bytes fit the one-byte form;
// any other id (up to 255) or size (0, or 17 to 255 bytes) makes the whole header use the
// two-byte form.
struct RtpExtension {
  uint8_t id = 0;
  std::vector<uint8_t> value;
};

struct RtpHeader {
  uint8_t payload_type = 0;  // 7 bits
  bool marker = false;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::vector<RtpExtension> extensions;
  // When not 0, a 2-byte transport-wide sequence number with this id goes after `extensions`;
  // it reads 0 until the sender patches it in (RtpPacket::SetTransportSequence).
  uint8_t transport_sequence_id = 0;
};

// A packet ready to send, unprotected.
struct RtpPacket {
  std::vector<uint8_t> bytes;  // header, extensions, payload, padding
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  bool marker = false;
  size_t payload_size = 0;  // media bytes (what an SR's octet count counts); 0 for padding
  size_t padding_size = 0;
  size_t transport_sequence_at = 0;  // offset of the transport-wide number's 2 bytes; 0: none

  // Writes the transport-wide sequence number into the packet. False when it has no slot.
  bool SetTransportSequence(uint16_t n);
  std::optional<uint16_t> TransportSequence() const;
};

// The size of the header `h` is written with: 12 bytes, plus the extension block.
size_t RtpHeaderSize(const RtpHeader& h);

// The header, the payload and `padding` bytes of padding (0 to 255; the last one holds the
// count). Ids of 0 are left out; a value longer than 255 bytes is cut.
RtpPacket BuildRtpPacket(const RtpHeader& h, std::span<const uint8_t> payload, size_t padding = 0);

// A packet read back: the header (the transport-wide number, if any, stays among the
// extensions), the payload without padding.
struct RtpView {
  RtpHeader header;
  std::span<const uint8_t> payload;
  size_t padding = 0;
};
// Nothing when the bytes are no RTP version 2 packet or a length runs past the end.
std::optional<RtpView> ParseRtp(std::span<const uint8_t> packet);

// The ids the viewer's SDP gave the extensions we send; 0 where it did not negotiate one.
struct RtpExtensionIds {
  uint8_t transport_sequence = 0;
  uint8_t mid = 0;
  uint8_t playout_delay = 0;
};

struct RtpStreamConfig {
  uint32_t ssrc = 0;                // random, from the caller
  uint8_t payload_type = 0;         // the offer's payload type of the chosen codec
  uint16_t first_sequence = 0;      // random, from the caller
  uint32_t timestamp_offset = 0;    // random, from the caller
  RtpExtensionIds ids;
  std::string mid;                  // written on every packet when ids.mid is set
  std::optional<std::array<uint8_t, 3>> playout_delay;  // on the first packet of each unit
  size_t max_packet_size = kMaxRtpPacketSize;
};

// H.264 in packetization mode 1. Small NAL units that fit together go into one STAP-A (the
// SPS, PPS and SEI in front of a key frame), a NAL unit too large for one packet is cut into
// FU-A fragments of even size, and every packet is at most `max_packet_size` bytes. The
// marker is on the last packet of the access unit. Each packet takes the next sequence
// number (wrapping at 16 bits) and has a transport-wide slot when that extension is set.
class H264Packetizer {
 public:
  explicit H264Packetizer(RtpStreamConfig config);

  // The packets of one access unit in Annex B form. The first unit's `pts_us` is the time
  // origin: its timestamp is the offset, later ones add 90 kHz ticks (wrapping at 32 bits).
  // No NAL unit gives no packet (and uses no sequence number).
  std::vector<RtpPacket> Packetize(std::span<const uint8_t> annexb, int64_t pts_us);

  // A padding-only packet (for probing): no payload, `padding` clamped to 1..255 bytes, the
  // last unit's timestamp, the next sequence number.
  RtpPacket Padding(size_t padding);

  // The RTP timestamp of a presentation time; the offset itself before the first unit.
  uint32_t RtpTime(int64_t pts_us) const;
  bool Started() const { return started_; }
  uint16_t NextSequence() const { return sequence_; }
  const RtpStreamConfig& Config() const { return config_; }

 private:
  RtpHeader Header(bool first_of_unit, bool marker, uint32_t timestamp) const;

  RtpStreamConfig config_;
  uint16_t sequence_;
  uint32_t last_timestamp_;
  int64_t first_pts_us_ = 0;
  bool started_ = false;
};

// Reassembles access units from packets given in order (tests and the fuzz target). Padding-
// only packets take part in the sequence but carry nothing.
class H264Depacketizer {
 public:
  // The access unit in Annex B form (4-byte start codes) when `packet` has the marker, nothing
  // before. A gap in the sequence, a fragment out of place or a length past the end fails;
  // the unit being built is then dropped and the next one starts afresh.
  base::Result<std::optional<std::vector<uint8_t>>> Push(std::span<const uint8_t> packet);

 private:
  base::Status Take(std::span<const uint8_t> payload);

  std::vector<uint8_t> unit_;
  std::vector<uint8_t> fragment_;  // the FU-A NAL unit being joined
  bool in_fragment_ = false;
  std::optional<uint16_t> last_sequence_;
};

}  // namespace corvantis::rtc
