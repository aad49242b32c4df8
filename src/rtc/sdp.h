// SDP for a send-only video peer: reading a browser's offer, choosing the H.264 codec, and
// writing the answer. The service relays one offer and one answer, so there is no trickle:
// the offer brings the viewer's candidates and the answer carries all of ours.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rtc/rtp.h"

namespace corvantis::rtc {

enum class Direction { kSendRecv, kSendOnly, kRecvOnly, kInactive };
enum class Setup { kNone, kActpass, kActive, kPassive, kHoldconn };

// One ICE candidate line ("candidate:..." with or without "a=").
struct Candidate {
  std::string foundation;
  int component = 1;
  std::string transport;  // "udp" or "tcp", lower case
  uint32_t priority = 0;
  std::string address;    // an IP address or a multicast DNS name ("<uuid>.local")
  uint16_t port = 0;
  std::string type;       // "host", "srflx", "prflx" or "relay"
  std::string raddr;      // empty when absent
  std::optional<uint16_t> rport;
  std::string tcptype;    // "active", "passive" or "so" for tcp; empty otherwise

  // The address is a multicast DNS name to resolve before use.
  bool IsMdns() const;
  // "candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type> ..."
  // (without "a=").
  std::string Line() const;
};

// Reads a candidate attribute; unknown extension pairs ("generation 0") are skipped.
base::Result<Candidate> parseCandidate(std::string_view line);

struct Fingerprint {
  std::string algorithm;        // "sha-256", "sha-384" or "sha-512", lower case
  std::vector<uint8_t> digest;  // 32, 48 or 64 bytes
  // "sha-256 AB:CD:..." (upper-case hex, as browsers write it).
  std::string Text() const;
};

struct Rtpmap {
  std::string codec;   // as written ("H264")
  uint32_t clock = 0;  // 90000
  std::string params;  // the part after a second "/", if any
};

struct RtcpFeedback {
  std::string type;   // "nack", "ccm", "transport-cc", "goog-remb", ...
  std::string param;  // "pli", "fir" or empty
  friend bool operator==(const RtcpFeedback&, const RtcpFeedback&) = default;
};

struct Extmap {
  int id = 0;  // 1-255; 1-14 fit the one-byte header, 15-255 need the two-byte one
  std::string uri;
};

// ICE and DTLS parameters of a media section: its own, or the session's when it has none.
struct TransportParams {
  std::string ice_ufrag, ice_pwd;
  bool ice_lite = false;
  std::vector<Fingerprint> fingerprints;
  Setup setup = Setup::kNone;
};

struct MediaSection {
  std::string media;  // "video", "audio", "application", ...
  uint16_t port = 0;
  std::string proto;  // "UDP/TLS/RTP/SAVPF", ...
  std::vector<std::string> formats;  // as written: payload types, or "webrtc-datachannel"
  std::string mid;    // empty when absent
  Direction direction = Direction::kSendRecv;
  bool rtcp_mux = false, rtcp_rsize = false, bundle_only = false;
  std::map<std::string, Rtpmap> rtpmaps;    // by payload type; the first line for a type wins
  std::map<std::string, std::string> fmtps;  // by payload type, the line after the type
  std::vector<std::pair<std::string, RtcpFeedback>> feedback;  // (payload type or "*", entry)
  std::vector<Extmap> extmaps;
  TransportParams transport;
  std::vector<Candidate> candidates;
  bool end_of_candidates = false;

  const Rtpmap* RtpmapOf(std::string_view payload_type) const;
  std::string FmtpOf(std::string_view payload_type) const;  // empty when none
  std::vector<RtcpFeedback> FeedbackOf(std::string_view payload_type) const;  // with "*" entries
  int ExtmapId(std::string_view uri) const;  // 0 when absent
};

struct SessionDescription {
  std::vector<std::string> bundle;  // mids of the BUNDLE group, empty when none
  bool extmap_allow_mixed = false;  // session level
  TransportParams transport;        // the session-level values
  std::vector<MediaSection> media;

  // The first section whose media is "video", or nothing.
  const MediaSection* FirstVideo() const;
  size_t FirstVideoIndex() const;  // media.size() when none
};

// Reads an SDP text with CRLF or LF line ends. Unknown lines and attributes are ignored;
// lines that cannot be read, or known attributes with bad values, are errors (which never
// quote ICE passwords).
base::Result<SessionDescription> parseSdp(std::string_view text);

// The H.264 profile-level-ids the helper offers, in its order of preference.
std::vector<std::string> DefaultH264();

// An H.264 codec to send: the offer's payload type with our own fmtp line.
struct Codec {
  int payload_type = 0;
  std::string profile_level_id;  // ours, lower case
  std::string fmtp;              // "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=..."
};

// "a=1; B=x" -> {"a": "1", "b": "x"}: split at ";", trimmed, keys in lower case, values as is.
std::map<std::string, std::string> fmtpOf(std::string_view line);
// "main" (4d), "high" (64) or "baseline" (anything else) from an fmtp line's profile-level-id.
std::string profileOf(std::string_view fmtp_line);
// Our codecs (`h264`, in order) that the offer's first video section takes in packetization
// mode 1, each under the offer's payload type; empty when the offer cannot be read.
std::vector<Codec> preferences(const SessionDescription& offer, const std::vector<std::string>& h264);
std::vector<Codec> preferences(std::string_view offer_sdp, const std::vector<std::string>& h264);

// A checked offer and the codec chosen for it.
struct Negotiation {
  SessionDescription offer;
  size_t video = 0;  // index of the video section answered
  Codec codec;
  std::string profile;  // "high", "main" or "baseline"
};

// Reads and checks an offer. Fails with "offer refused: ..." (unreadable, or the video
// section lacks a=rtcp-mux, ICE credentials, a usable fingerprint or an SRTP profile),
// "the browser takes none of these H.264 profiles", or "the offer has no video to
// receive: ..." (no video section, or one the viewer only sends or has turned off).
base::Result<Negotiation> negotiate(std::string_view offer_sdp, const std::vector<std::string>& h264);

// What we put in the answer about ourselves.
struct LocalDescription {
  uint64_t session_id = 0;  // o= line; random per peer
  std::string ice_ufrag, ice_pwd;
  Fingerprint fingerprint;  // sha-256 of our certificate
  uint32_t ssrc = 0;
  std::string cname;
  std::string stream_id = "studio", track_id = "video";
  std::vector<Candidate> candidates;
  bool gathering_done = false;  // adds a=end-of-candidates
  bool playout_delay = false;   // negotiate the playout-delay extension
};

// Header extension ids the RTP sender uses; 0 when not negotiated. Ids above 14 need the
// two-byte header form.
struct ExtensionIds {
  uint8_t transport_cc = 0, mid = 0, playout_delay = 0;
};

struct Answer {
  std::string sdp;
  ExtensionIds ids;
  std::string mid;  // the video's, for the mid header extension
  std::vector<RtcpFeedback> feedback;  // what both sides list for the codec
  bool rtcp_rsize = false;
  Setup setup = Setup::kActive;  // our DTLS role
};

// Writes the answer: every m-line of the offer in order, all but the chosen video rejected
// (port 0, out of BUNDLE); the video sends our one codec.
Answer writeAnswer(const Negotiation& n, const LocalDescription& local);

}  // namespace corvantis::rtc
