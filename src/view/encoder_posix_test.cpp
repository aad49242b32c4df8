// The encoder on libavcodec with libx264, checked with libavcodec's own H.264 decoder and
// with ffprobe.
#include "view/encoder.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "base/process.h"
#include "testing/nv12_scene.h"
#include "testing/temp_dir.h"

namespace corvantis::view {
namespace {

// 10,000,000 / 30 truncates to 333,333, so 30 pictures span 9,999,990 units, just under one
// second.
constexpr int64_t kTick = 10'000'000 / 30;  // one picture at 30 fps, in 100 ns units

// Only libx264 is offered, at 30 fps. On failure the error is recorded and nullptr comes back,
// which is why callers ASSERT_NE before using it.
std::unique_ptr<encoder> openX264(int w, int h, int64_t bitrate, std::string_view profile = kProfileHigh) {
  auto e = newEncoder({{"libx264", false, nullptr}}, w, h, 30, bitrate, profile);
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().message());
  return e ? std::move(*e) : nullptr;
}

// The NAL unit types of an access unit, in order.
std::vector<int> nalTypes(const std::vector<uint8_t>& au) {
  std::vector<int> types;
  // Scans for 00 00 01, which also finds 4-byte start codes by their last three bytes. The i + 3
  // bound needs a header byte after the code. A code with no byte after it is not counted.
  for (size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      types.push_back(au[i + 3] & 0x1F);
      // With the loop's ++i this moves i to the header byte, so a zero inside the header cannot
      // start a false match at once.
      i += 2;
    }
  }
  return types;
}

// libavcodec's H.264 decoder, fed one access unit at a time.
class decoder {
 public:
  decoder() {
    const AVCodec* c = avcodec_find_decoder(AV_CODEC_ID_H264);
    ctx_ = avcodec_alloc_context3(c);
    // One decoding thread, so each packet's picture comes out of the same decode() call. The
    // per-unit counts in the tests rely on this.
    ctx_->thread_count = 1;
    EXPECT_EQ(avcodec_open2(ctx_, c, nullptr), 0);
    pkt_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~decoder() {
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
    avcodec_free_context(&ctx_);
  }
  decoder(const decoder&) = delete;
  decoder& operator=(const decoder&) = delete;

  // The pictures the unit gave, as NV12 with their pts; fails the test on a decoding error.
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> decode(const encodedUnit& u) {
    std::vector<std::pair<int64_t, std::vector<uint8_t>>> out;
    // The packet borrows the unit's bytes, with no buffer reference attached, for the one send
    // call.
    pkt_->data = const_cast<uint8_t*>(u.au.data());
    pkt_->size = static_cast<int>(u.au.size());
    pkt_->pts = u.pts;
    EXPECT_EQ(avcodec_send_packet(ctx_, pkt_), 0);
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      // Non-zero flags mean the decoder hit errors in this picture.
      EXPECT_EQ(frame_->decode_error_flags, 0);
      // The decoder gives planar 4:2:0. The loops below copy luma row by row past the stride and
      // interleave U and V into NV12, so the result compares byte for byte with the encoder's
      // input.
      EXPECT_EQ(frame_->format, AV_PIX_FMT_YUV420P);
      const int w = frame_->width, h = frame_->height;
      std::vector<uint8_t> nv12(size_t(w) * size_t(h) * 3 / 2);
      for (int y = 0; y < h; ++y) std::copy_n(frame_->data[0] + y * frame_->linesize[0], w, &nv12[size_t(y) * w]);
      uint8_t* uv = nv12.data() + size_t(w) * size_t(h);
      for (int y = 0; y < h / 2; ++y) {
        for (int x = 0; x < w / 2; ++x) {
          // Chroma row y holds w bytes: U at even offsets, V at the odd offset after it.
          uv[size_t(y) * w + 2 * x] = frame_->data[1][y * frame_->linesize[1] + x];
          uv[size_t(y) * w + 2 * x + 1] = frame_->data[2][y * frame_->linesize[2] + x];
        }
      }
      out.emplace_back(frame_->pts, std::move(nv12));
      av_frame_unref(frame_);
    }
    return out;
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVFrame* frame_ = nullptr;
};

// PSNR over every byte, luma and chroma alike. Equal pictures give 99 rather than an infinite
// value. An MSE of 1 gives 10 × log10(65025), about 48.1 dB.
double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  EXPECT_EQ(a.size(), b.size());
  double sum = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
  }
  const double mse = sum / double(a.size());
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// 90 pictures at 720p, the first a requested key frame. Each picture must yield exactly one unit
// at once, with its pts unchanged. Every picture must decode with that pts and a PSNR of at least
// 30 dB.
TEST(Encoder, RoundTripThroughTheDecoder) {
  constexpr int w = 1280, h = 720;
  auto enc = openX264(w, h, 2'000'000);
  ASSERT_NE(enc, nullptr);
  EXPECT_EQ(enc->name(), "libx264");
  EXPECT_FALSE(enc->hardware());
  testing::nv12Scene scene(w, h);
  decoder dec;
  std::vector<uint8_t> pic;
  int decoded = 0;
  double worst = 99;
  for (int t = 0; t < 90; ++t) {
    scene.picture(t, pic);
    // A non-zero start, so the pts checks would catch pictures numbered from zero.
    const int64_t pts = 5'000'000 + t * kTick;
    auto r = enc->encode(pic, pts, t == 0);
    // Here the error is a Status: has_value() is true when it holds no error.
    ASSERT_TRUE(r.error.has_value()) << r.error.error().message();
    ASSERT_EQ(r.units.size(), 1u) << "picture " << t;
    EXPECT_EQ(r.units[0].pts, pts);
    for (auto& [fpts, frame] : dec.decode(r.units[0])) {
      EXPECT_EQ(fpts, pts) << "picture " << t;
      worst = std::min(worst, psnr(frame, pic));
      ++decoded;
    }
  }
  enc->close();
  EXPECT_EQ(decoded, 90);
  EXPECT_GE(worst, 30.0);
}

TEST(Encoder, KeyFramesOnlyOnRequestWithParameterSetsInFront) {
  constexpr int w = 640, h = 360;
  auto enc = openX264(w, h, 1'000'000);
  ASSERT_NE(enc, nullptr);
  testing::nv12Scene scene(w, h);
  std::vector<uint8_t> pic;
  std::vector<encodedUnit> units;
  std::mt19937 rng(17);
  for (int t = 0; t < 90; ++t) {
    scene.picture(t, pic);
    // A cut at picture 40: a scene change must not make a key frame of its own.
    if (t >= 40) testing::nv12Scene::noise(rng, 100, pic);
    // Key frames are asked for at pictures 0, 17 and 60 only; the noisy cut at 40 must stay an
    // ordinary picture.
    auto r = enc->encode(pic, t * kTick, t == 0 || t == 17 || t == 60);
    ASSERT_TRUE(r.error.has_value()) << r.error.error().message();
    ASSERT_EQ(r.units.size(), 1u);
    units.push_back(std::move(r.units[0]));
  }
  for (size_t i = 0; i < units.size(); ++i) {
    SCOPED_TRACE("unit " + std::to_string(i));
    const bool key = i == 0 || i == 17 || i == 60;
    const auto types = nalTypes(units[i].au);
    EXPECT_EQ(units[i].keyframe, key);
    ASSERT_GE(units[i].au.size(), 5u);
    // Every unit must begin with a 4-byte start code.
    EXPECT_EQ(std::vector<uint8_t>(units[i].au.begin(), units[i].au.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 1}));
    ASSERT_FALSE(types.empty());
    // Type 9 is the access unit delimiter, which must not reach the unit.
    for (int t : types) EXPECT_NE(t, 9) << "no delimiters";
    const bool idr = std::find(types.begin(), types.end(), 5) != types.end();
    EXPECT_EQ(idr, key);
    if (key) {
      // A key unit must open with SPS (7) then PPS (8), the IDR (5) after them.
      ASSERT_GE(types.size(), 3u);
      EXPECT_EQ(types[0], 7);
      EXPECT_EQ(types[1], 8);
    } else {
      // A picture that is not a key frame must carry no SPS.
      EXPECT_EQ(std::count(types.begin(), types.end(), 7), 0);
    }
  }
  // A viewer joining at the key frame of unit 17 decodes everything from there.
  decoder late;
  int decoded = 0;
  // A decoder that first sees unit 17 must give one picture per unit, 90 − 17 = 73 in all.
  for (size_t i = 17; i < units.size(); ++i) decoded += int(late.decode(units[i]).size());
  EXPECT_EQ(decoded, 90 - 17);
}

// Needs ffprobe on the PATH. Each profile's stream is written to a file and read back. An empty
// profile must come out as baseline, which libx264 tags as Constrained Baseline, and every stream
// must be tagged BT.709 with limited (tv) range.
TEST(Encoder, ProfilesAndColourInTheStream) {
  testing::TempDir dir;
  const std::map<std::string, std::string> want = {
      {"high", "High"}, {"main", "Main"}, {"baseline", "Constrained Baseline"}, {"", "Constrained Baseline"}};
  for (const auto& [profile, shown] : want) {
    SCOPED_TRACE("profile \"" + profile + "\"");
    auto enc = openX264(320, 240, 500'000, profile);
    ASSERT_NE(enc, nullptr);
    testing::nv12Scene scene(320, 240);
    std::vector<uint8_t> pic;
    // One file per profile; the empty profile writes "/p.h264".
    const std::string path = dir.path() + "/p" + profile + ".h264";
    std::ofstream f(path, std::ios::binary);
    for (int t = 0; t < 5; ++t) {
      scene.picture(t, pic);
      for (const auto& u : enc->encode(pic, t * kTick, t == 0).units) {
        // The units, laid end to end, form a raw Annex B stream that ffprobe can read.
        f.write(reinterpret_cast<const char*>(u.au.data()), std::streamsize(u.au.size()));
      }
    }
    f.close();
    base::ProcessOptions o;
    o.argv = {"ffprobe", "-v", "error", "-show_entries",
              "stream=profile,pix_fmt,color_range,color_space,color_transfer,color_primaries", "-of",
              "default=noprint_wrappers=1", path};
    auto r = base::RunCommand(o);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->exit_code, 0) << r->err;
    EXPECT_EQ(r->out, "profile=" + shown +
                          "\npix_fmt=yuv420p\ncolor_range=tv\ncolor_space=bt709\ncolor_transfer=bt709\n"
                          "color_primaries=bt709\n");
  }
}

// Noise pictures keep every picture costly, so size follows the bitrate. Bytes over pictures 30–59
// are compared with pictures 90–119, about one second after the halving at 60. The ratio must fall
// between 0.35 and 0.65.
TEST(Encoder, HalvedBitrateHalvesThePicturesOneSecondLater) {
  constexpr int w = 640, h = 360;
  auto enc = openX264(w, h, 2'000'000);
  ASSERT_NE(enc, nullptr);
  std::mt19937 rng(19);
  std::vector<uint8_t> pic(size_t(w) * h * 3 / 2);
  size_t before = 0, after = 0;
  for (int t = 0; t < 120; ++t) {
    if (t == 60) {
      enc->setBitrate(1'000'000);
      // bitrate() reports the new target at once, before any picture uses it.
      EXPECT_EQ(enc->bitrate(), 1'000'000);
    }
    testing::nv12Scene::noise(rng, 24, pic);
    auto r = enc->encode(pic, t * kTick, t == 0);
    ASSERT_TRUE(r.error.has_value()) << r.error.error().message();
    ASSERT_EQ(r.units.size(), 1u);
    if (t >= 30 && t < 60) before += r.units[0].au.size();
    if (t >= 90) after += r.units[0].au.size();
  }
  const double ratio = double(after) / double(before);
  EXPECT_GE(ratio, 0.5 * 0.7) << before << " then " << after;
  EXPECT_LE(ratio, 0.5 * 1.3) << before << " then " << after;
}

TEST(Encoder, Errors) {
  struct errorCase {
    std::string name;
    std::vector<encoderChoice> choices;
    int w;
    int h;
    std::string want;
  };
  // Sizes are checked before any choice is tried, so the odd and zero sizes fail without naming an
  // encoder. 20000 × 20000 passes that check, and libavcodec refuses it.
  const std::vector<errorCase> cases = {
      {"no choices", {}, 640, 360, "no H.264 encoder is installed"},
      {"an unknown name", {{"h264_nothing", true, nullptr}}, 640, 360,
       "h264_nothing: avcodec_find_encoder_by_name: not found"},
      {"every failure, joined",
       {{"h264_nothing", true, nullptr}, {"x264_none", false, nullptr}}, 640, 360,
       "h264_nothing: avcodec_find_encoder_by_name: not found\nx264_none: avcodec_find_encoder_by_name: not found"},
      {"libavcodec refusing a size", {{"libx264", false, nullptr}}, 20000, 20000,
       "libx264: avcodec_open2: Invalid argument"},
      {"an odd width", {{"libx264", false, nullptr}}, 641, 360,
       "picture size 641x360: width and height must be even and above 0"},
      {"an odd height", {{"libx264", false, nullptr}}, 640, 359,
       "picture size 640x359: width and height must be even and above 0"},
      {"no width", {{"libx264", false, nullptr}}, 0, 360,
       "picture size 0x360: width and height must be even and above 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = newEncoder(c.choices, c.w, c.h, 30, 1'000'000, kProfileHigh);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), c.want);
  }
}

TEST(Encoder, FirstChoiceThatOpensIsUsed) {
  // The first choice fails to open and the second is used; the first's failure is not returned.
  auto e = newEncoder({{"h264_nothing", true, nullptr}, {"libx264", false, nullptr}}, 320, 240, 30, 500'000, "main");
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ((*e)->name(), "libx264");
}

// Needs libx264 installed: it must come last and be the only software choice, with every earlier
// choice a hardware one.
TEST(Encoder, TheSystemsChoicesEndWithLibx264AndOneOpens) {
  const auto choices = encoderChoices();
  ASSERT_FALSE(choices.empty());
  EXPECT_EQ(choices.back().name, "libx264");
  EXPECT_FALSE(choices.back().hardware);
  for (size_t i = 0; i + 1 < choices.size(); ++i) EXPECT_TRUE(choices[i].hardware) << choices[i].name;
  auto e = newEncoder(320, 240, 30, 500'000, "high");
  ASSERT_TRUE(e.has_value()) << e.error().message();
  // A flat grey 320 × 240 picture in full NV12 size, 115,200 bytes.
  std::vector<uint8_t> pic(320 * 240 * 3 / 2, 128);
  auto r = (*e)->encode(pic, 0, true);
  ASSERT_TRUE(r.error.has_value()) << r.error.error().message();
  ASSERT_EQ(r.units.size(), 1u);
  EXPECT_TRUE(r.units[0].keyframe);
}

TEST(Encoder, WrongPictureSizeAndUseAfterClose) {
  auto enc = openX264(320, 240, 500'000);
  ASSERT_NE(enc, nullptr);
  // Luma only: 76,800 bytes where 115,200 are needed.
  std::vector<uint8_t> pic(320 * 240, 128);
  auto r = enc->encode(pic, 0, true);
  EXPECT_TRUE(r.units.empty());
  // The failure is reported in the error, with no units made.
  ASSERT_FALSE(r.error.has_value());
  EXPECT_EQ(r.error.error().message(), "encode: 76800 bytes for a 320x240 NV12 picture of 115200");
  enc->close();
  // A second close does nothing.
  enc->close();
  pic.resize(320 * 240 * 3 / 2);
  // The size is right now, but the closed state is checked first, so that is the error given.
  r = enc->encode(pic, 0, true);
  ASSERT_FALSE(r.error.has_value());
  EXPECT_EQ(r.error.error().message(), "encode: the encoder is closed");
}

}  // namespace
}  // namespace corvantis::view
