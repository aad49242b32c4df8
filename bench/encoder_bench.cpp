// The H.264 encoder on a moving textured 1280 × 720 scene at 30 fps, high profile,
// 2,000,000 bit/s, against bare libavcodec with the same settings. Both count the CPU time
// of the whole process, so encoder threads count. The counter core_share is CPU seconds per
// 30 pictures: the share of one core the encoder takes at 30 fps.
//
// With CORVANTIS_BENCH_OUT naming a folder, encode-720p30.h264 is written there first: the
// first 90 units, key frames requested at pictures 0, 30 and 60 only, and the bitrate lowered
// to 1,000,000 bit/s at picture 45.
#if !defined(_WIN32)

#include <benchmark/benchmark.h>
#include <time.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "testing/nv12_scene.h"
#include "view/encoder.h"

namespace {

constexpr int kW = 1280, kH = 720, kFps = 30;
constexpr int64_t kBitrate = 2'000'000;
constexpr int64_t kTick = 10'000'000 / kFps;

double processSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// 30 pictures of the scene, played forwards then backwards so the motion never jumps.
const std::vector<std::vector<uint8_t>>& pictures() {
  static const auto all = [] {
    corvantis::testing::nv12Scene scene(kW, kH);
    std::vector<std::vector<uint8_t>> p(30);
    for (int t = 0; t < 30; ++t) scene.picture(t, p[size_t(t)]);
    return p;
  }();
  return all;
}
const std::vector<uint8_t>& pictureAt(int64_t i) {
  const int64_t k = i % 58;
  return pictures()[size_t(k < 30 ? k : 58 - k)];
}

void writeSample(const std::string& dir) {
  auto enc = corvantis::view::newEncoder({{"libx264", false, nullptr}}, kW, kH, kFps, kBitrate,
                                         corvantis::view::kProfileHigh);
  if (!enc) return;
  corvantis::testing::nv12Scene scene(kW, kH);
  std::vector<uint8_t> pic;
  std::ofstream f(dir + "/encode-720p30.h264", std::ios::binary);
  for (int t = 0; t < 90; ++t) {
    if (t == 45) (*enc)->setBitrate(1'000'000);
    scene.picture(t, pic);
    for (const auto& u : (*enc)->encode(pic, t * kTick, t == 0 || t == 30 || t == 60).units) {
      f.write(reinterpret_cast<const char*>(u.au.data()), std::streamsize(u.au.size()));
    }
  }
}

void BM_Encode720p30(benchmark::State& state) {
  const std::string out = corvantis::base::GetEnv("CORVANTIS_BENCH_OUT");
  if (!out.empty()) writeSample(out);
  auto enc = corvantis::view::newEncoder({{"libx264", false, nullptr}}, kW, kH, kFps, kBitrate,
                                         corvantis::view::kProfileHigh);
  if (!enc) {
    state.SkipWithError(enc.error().message().c_str());
    return;
  }
  int64_t i = 0;
  size_t bytes = 0;
  const double cpu0 = processSeconds();
  for (auto _ : state) {
    auto r = (*enc)->encode(pictureAt(i), i * kTick, i == 0);
    if (!r.error || r.units.size() != 1) state.SkipWithError("encode failed");
    if (!r.units.empty()) bytes += r.units[0].au.size();
    ++i;
  }
  const double cpu = processSeconds() - cpu0;
  state.counters["core_share"] = cpu / double(i) * 30;
  state.counters["bit/s"] = double(bytes) * 8 * 30 / double(i);
}
BENCHMARK(BM_Encode720p30)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->MinTime(3);

// Bare libavcodec: the same encoder and settings, called directly.
void BM_Encode720p30_Libavcodec(benchmark::State& state) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  AVCodecContext* ctx = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
  if (ctx == nullptr) {
    state.SkipWithError("no libx264");
    return;
  }
  ctx->width = kW;
  ctx->height = kH;
  ctx->pix_fmt = AV_PIX_FMT_NV12;
  ctx->time_base = AVRational{1, 10'000'000};
  ctx->framerate = AVRational{kFps, 1};
  ctx->gop_size = kFps * 60;
  ctx->max_b_frames = 0;
  ctx->bit_rate = ctx->rc_max_rate = kBitrate;
  ctx->rc_buffer_size = int(kBitrate);
  ctx->thread_count = 1;
  ctx->color_primaries = AVCOL_PRI_BT709;
  ctx->color_trc = AVCOL_TRC_BT709;
  ctx->colorspace = AVCOL_SPC_BT709;
  ctx->color_range = AVCOL_RANGE_MPEG;
  av_opt_set(ctx->priv_data, "preset", "superfast", 0);
  av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  av_opt_set(ctx->priv_data, "profile", "high", 0);
  av_opt_set(ctx->priv_data, "x264-params", "scenecut=0", 0);
  av_opt_set(ctx->priv_data, "forced-idr", "1", 0);
  AVFrame* frame = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  frame->format = AV_PIX_FMT_NV12;
  frame->width = kW;
  frame->height = kH;
  if (avcodec_open2(ctx, codec, nullptr) < 0 || av_frame_get_buffer(frame, 0) < 0) {
    state.SkipWithError("avcodec_open2 failed");
  }
  int64_t i = 0;
  const double cpu0 = processSeconds();
  for (auto _ : state) {
    const auto& pic = pictureAt(i);
    av_frame_make_writable(frame);
    for (int y = 0; y < kH; ++y) std::memcpy(frame->data[0] + y * frame->linesize[0], &pic[size_t(y) * kW], kW);
    for (int y = 0; y < kH / 2; ++y) {
      std::memcpy(frame->data[1] + y * frame->linesize[1], &pic[size_t(kW) * kH + size_t(y) * kW], kW);
    }
    frame->pts = i * kTick;
    frame->pict_type = i == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    avcodec_send_frame(ctx, frame);
    while (avcodec_receive_packet(ctx, pkt) == 0) {
      benchmark::DoNotOptimize(pkt->data);
      av_packet_unref(pkt);
    }
    ++i;
  }
  const double cpu = processSeconds() - cpu0;
  state.counters["core_share"] = cpu / double(i) * 30;
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
}
BENCHMARK(BM_Encode720p30_Libavcodec)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

#endif  // !_WIN32
