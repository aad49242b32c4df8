// SRTP sessions over the real libsrtp2, for both profiles, keyed like DTLS keys them.
#include "rtc/srtp_srtp.h"

#include <gtest/gtest.h>

#include <deque>
#include <numeric>
#include <ostream>

#include "rtc/dtls_openssl.h"
#include "rtc/srtp_lib.h"

namespace corvantis::rtc {
namespace {

using Bytes = std::vector<uint8_t>;

// A 12-byte header (version 2, payload type 96, this sequence number and SSRC) followed by a
// payload that depends on seq, so packets with different numbers differ.
Bytes rtpPacket(uint16_t seq, uint32_t ssrc = 0x11223344, size_t payload = 100) {
  Bytes p = {0x80, 96, uint8_t(seq >> 8), uint8_t(seq), 0, 0, 0x10, 0x00,
             uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc)};
  for (size_t i = 0; i < payload; ++i) p.push_back(uint8_t(i * 7 + seq));
  return p;
}

// A sender report without report blocks.
Bytes rtcpPacket(uint32_t ssrc = 0x11223344) {
  // Packet type 200 is a sender report. Length 6 means 7 32-bit words, or 28 bytes: 8 header bytes
  // plus the 20 sender-info bytes added below.
  Bytes p = {0x80, 200, 0, 6, uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc)};
  for (int i = 0; i < 20; ++i) p.push_back(uint8_t(i));
  return p;
}

// The material is 1, 2, 3, ... If the split fails, the test is marked failed and default keys come
// back, which New then refuses for their wrong length.
SrtpKeys keysFor(SrtpProfile profile) {
  Bytes material(SrtpKeyingMaterialLength(profile));
  std::iota(material.begin(), material.end(), uint8_t(1));
  auto k = SplitKeyingMaterial(profile, material);
  EXPECT_TRUE(k.has_value());
  return k.value_or(SrtpKeys{});
}

// Both roles are keyed from the same keys, so the client's send context matches the server's
// receive context and the other way round. A failed New leaves its pointer null, and the tests
// assert on that.
struct Sessions {
  std::unique_ptr<SrtpSession> client, server;
  explicit Sessions(const SrtpKeys& keys) {
    auto c = SrtpSession::New(keys, DtlsRole::kClient);
    auto s = SrtpSession::New(keys, DtlsRole::kServer);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    EXPECT_TRUE(s.has_value()) << s.error().message();
    if (c) client = std::move(*c);
    if (s) server = std::move(*s);
  }
};

struct ProfileCase {
  SrtpProfile profile;
  size_t rtp_tag;  // what protecting RTP adds
};
// Lets gtest print the parameter by its profile name in failure messages.
void PrintTo(const ProfileCase& c, std::ostream* os) { *os << SrtpProfileName(c.profile); }

class RtcSrtp : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(RtcSrtp, EachSideUnprotectsWhatTheOtherProtects) {
  Sessions s(keysFor(GetParam().profile));
  ASSERT_TRUE(s.client && s.server);
  EXPECT_EQ(s.client->Profile(), GetParam().profile);
  struct Way {
    SrtpSession* from;
    SrtpSession* to;
  };
  for (const Way w : {Way{s.client.get(), s.server.get()}, Way{s.server.get(), s.client.get()}}) {
    const Bytes plain = rtpPacket(1000);
    Bytes p = plain;
    ASSERT_TRUE(w.from->ProtectRtp(p).has_value());
    // Protecting RTP grows the packet by exactly the profile's tag: 16 bytes for GCM, 10 for
    // CM-SHA1-80.
    EXPECT_EQ(p.size(), plain.size() + GetParam().rtp_tag);
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 12, p.begin()));  // the header stays readable
    EXPECT_FALSE(std::equal(plain.begin() + 12, plain.end(), p.begin() + 12));  // the payload does not
    ASSERT_TRUE(w.to->UnprotectRtp(p).has_value());
    EXPECT_EQ(p, plain);

    const Bytes plain_rtcp = rtcpPacket();
    Bytes r = plain_rtcp;
    ASSERT_TRUE(w.from->ProtectRtcp(r).has_value());
    EXPECT_EQ(r.size(), plain_rtcp.size() + GetParam().rtp_tag + 4);  // and the SRTCP index
    auto back = w.to->UnprotectRtcp(r);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(r, plain_rtcp);
  }
}

// Protects sequence numbers 1..1100, then 1100, 1099 and 90 again. Number 90 is 1010 behind the
// highest, inside the 2048-packet send window. With repeats allowed, each re-protection yields the
// bytes sent the first time.
TEST_P(RtcSrtp, SendSideProtectsASequenceNumberAgain) {
  Sessions s(keysFor(GetParam().profile));
  ASSERT_TRUE(s.client && s.server);
  // A NACKed packet, far back in the history, goes out again under its own number.
  std::deque<Bytes> sent;
  for (uint16_t seq = 1; seq <= 1100; ++seq) {
    Bytes p = rtpPacket(seq);
    ASSERT_TRUE(s.client->ProtectRtp(p).has_value()) << seq;
    sent.push_back(std::move(p));
  }
  for (uint16_t seq : {uint16_t(1100), uint16_t(1099), uint16_t(90)}) {
    Bytes again = rtpPacket(seq);
    auto r = s.client->ProtectRtp(again);
    ASSERT_TRUE(r.has_value()) << seq << ": " << r.error().message();
    // `sent` starts at index 0, so sequence number seq sits at sent[seq - 1].
    EXPECT_EQ(again, sent[seq - 1]) << seq;  // the same bytes on the wire
  }
  // The receiver takes the first copy and calls the second a replay.
  Bytes first = sent[1099], second = sent[1099];
  // sent[1099] holds sequence number 1100. The receiver accepts it once, and its replay check
  // turns down the identical copy.
  ASSERT_TRUE(s.server->UnprotectRtp(first).has_value());
  auto dup = s.server->UnprotectRtp(second);
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().Is(kSrtpReplay));
}

TEST_P(RtcSrtp, RefusesTamperedOrMisdirectedPackets) {
  const SrtpKeys keys = keysFor(GetParam().profile);
  Sessions s(keys);
  ASSERT_TRUE(s.client && s.server);
  Bytes p = rtpPacket(7);
  ASSERT_TRUE(s.client->ProtectRtp(p).has_value());

  Bytes tampered = p;
  // Byte 20 lies in the encrypted payload after the 12-byte header; one flipped bit there must
  // fail authentication.
  tampered[20] ^= 1;
  auto r = s.server->UnprotectRtp(tampered);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kSrtpAuth)) << r.error().message();

  // Another client receives with the server's half: what a client sends is not for it.
  auto other = SrtpSession::New(keys, DtlsRole::kClient);
  ASSERT_TRUE(other.has_value());
  Bytes copy = p;
  // This client session receives with the server half, but p was protected with the client half,
  // so unprotecting must fail.
  EXPECT_FALSE((*other)->UnprotectRtp(copy).has_value());

  Bytes rtcp = rtcpPacket();
  ASSERT_TRUE(s.client->ProtectRtcp(rtcp).has_value());
  // Flipping the top bit of byte 10, inside the protected SRTCP packet, must make its
  // authentication fail.
  rtcp[10] ^= 0x80;
  auto rr = s.server->UnprotectRtcp(rtcp);
  ASSERT_FALSE(rr.has_value());
  EXPECT_TRUE(rr.error().Is(kSrtpAuth));

  // The original still passes, and the packet left as it was on failure.
  ASSERT_TRUE(s.server->UnprotectRtp(p).has_value());
  EXPECT_EQ(p, rtpPacket(7));
}

TEST_P(RtcSrtp, BufferMustHoldTheTrailer) {
  Sessions s(keysFor(GetParam().profile));
  ASSERT_TRUE(s.client);
  Bytes p = rtpPacket(1);
  const size_t length = p.size();
  // One byte less than kSrtpMaxOverhead of spare room is refused by the room check before libsrtp
  // runs. Exactly kSrtpMaxOverhead is enough, and the length returned is the packet plus the
  // profile's tag.
  p.resize(length + kSrtpMaxOverhead - 1);
  EXPECT_FALSE(s.client->ProtectRtp(p, length).has_value());
  p.resize(length + kSrtpMaxOverhead);
  auto n = s.client->ProtectRtp(p, length);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, length + GetParam().rtp_tag);
}

// The second field is the RTP tag each profile adds; the name generator gives each instance a
// readable suffix.
INSTANTIATE_TEST_SUITE_P(Profiles, RtcSrtp,
                         ::testing::Values(ProfileCase{SrtpProfile::kAeadAes128Gcm, 16},
                                           ProfileCase{SrtpProfile::kAes128CmSha1_80, 10}),
                         [](const ::testing::TestParamInfo<ProfileCase>& pi) {
                           return pi.param.profile == SrtpProfile::kAeadAes128Gcm ? std::string("Gcm")
                                                                                    : std::string("CmSha1_80");
                         });

// The whole way: two DTLS endpoints agree on keys through memory; SRTP keyed from each side's
// own export carries media from our client to our server and reports back.
TEST(RtcDtlsSrtp, KeysFromAHandshakeCarryMediaBothWays) {
  std::deque<Bytes> to_server, to_client;
  auto fp = LocalFingerprint();
  ASSERT_TRUE(fp.has_value());
  DtlsOptions co, so;
  co.role = DtlsRole::kClient;
  so.role = DtlsRole::kServer;
  // Both endpoints use the same local certificate, so one fingerprint lets each side accept the
  // other.
  co.remote_fingerprints = so.remote_fingerprints = {{"sha-256", *fp}};
  co.send = [&](std::span<const uint8_t> d) { to_server.emplace_back(d.begin(), d.end()); };
  so.send = [&](std::span<const uint8_t> d) { to_client.emplace_back(d.begin(), d.end()); };
  auto client = Dtls::New(co);
  auto server = Dtls::New(so);
  ASSERT_TRUE(client && server);
  (*server)->Start(0);
  (*client)->Start(0);
  // Delivers queued datagrams in turn until neither side has anything left to send, which is when
  // the handshake has run its course.
  while (!to_server.empty() || !to_client.empty()) {
    for (; !to_server.empty(); to_server.pop_front()) (*server)->HandleDatagram(to_server.front(), 0);
    for (; !to_client.empty(); to_client.pop_front()) (*client)->HandleDatagram(to_client.front(), 0);
  }
  ASSERT_TRUE((*client)->Keys().has_value() && (*server)->Keys().has_value());
  // GCM is expected to be chosen because it is the first profile in the order of preference.
  EXPECT_EQ((*client)->Keys()->profile, SrtpProfile::kAeadAes128Gcm);
  // Each session is keyed from its own side's export, so the media below decrypts only if both
  // exports agree.
  auto ours = SrtpSession::New(*(*client)->Keys(), DtlsRole::kClient);
  auto theirs = SrtpSession::New(*(*server)->Keys(), DtlsRole::kServer);
  ASSERT_TRUE(ours && theirs);

  Bytes media = rtpPacket(4242);
  ASSERT_TRUE((*ours)->ProtectRtp(media).has_value());
  ASSERT_TRUE((*theirs)->UnprotectRtp(media).has_value());
  EXPECT_EQ(media, rtpPacket(4242));

  Bytes report = rtcpPacket(0x55667788);
  ASSERT_TRUE((*theirs)->ProtectRtcp(report).has_value());
  ASSERT_TRUE((*ours)->UnprotectRtcp(report).has_value());
  EXPECT_EQ(report, rtcpPacket(0x55667788));
}

TEST(RtcSrtpLib, LoadsOnce) {
  auto a = Srtp();
  auto b = Srtp();
  ASSERT_TRUE(a.has_value()) << a.error().message();
  // Srtp caches its first result, so both calls return the same table pointer.
  EXPECT_EQ(*a, *b);
}

}  // namespace
}  // namespace corvantis::rtc
