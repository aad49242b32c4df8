// Fitting a 1920 × 1080 BGRA picture into 1280 × 720 and converting it to NV12: ours against
// libyuv and swscale doing the same. CPU time of the whole process, so worker threads count.
//
// With CORVANTIS_BENCH_OUT naming a folder, the source and our result are written there first
// (fit-1920x1080.bgra, fit-1280x720.nv12) for comparing with other converters by hand.
#include <benchmark/benchmark.h>
#include <libyuv.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "view/scale.h"
#include "view/test_pictures.h"
#include "view/yuv.h"

namespace {

using corvantis::view::bgra;

// The target is exactly two thirds of the source in each direction, keeping the same 16:9 shape.
constexpr int kSrcW = 1920, kSrcH = 1080, kW = 1280, kH = 720;
// A full-size Y plane and a half-height plane of interleaved U and V: 1280 × 720 + 1280 × 360 =
// 1,382,400 bytes.
constexpr std::size_t kNV12Bytes = static_cast<std::size_t>(kW) * kH * 3 / 2;

// Built once and shared, so all three converters work on the same pixels.
const bgra& source() {
  static const bgra p = corvantis::view::testpics::smooth(kSrcW, kSrcH, 2024);
  return p;
}

void writeFile(const std::string& path, const std::uint8_t* data, std::size_t n) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
}

void BM_FitToNV12_Ours(benchmark::State& state) {
  std::vector<std::uint8_t> canvas;
  std::vector<std::uint8_t> nv12(kNV12Bytes);
  // The sample is written before the timed loop, and only when the variable names a non-empty
  // folder, so file output never counts.
  if (const char* dir = std::getenv("CORVANTIS_BENCH_OUT"); dir && *dir) {
    const bgra fitted = corvantis::view::fitInto(source(), kW, kH, canvas);
    if (!corvantis::view::toNV12(fitted, nv12)) state.SkipWithError("toNV12 failed");
    writeFile(std::string(dir) + "/fit-1920x1080.bgra", source().pix.data(), source().pix.size());
    writeFile(std::string(dir) + "/fit-1280x720.nv12", nv12.data(), nv12.size());
  }
  // Each iteration repeats the fit and the conversion into the same canvas and nv12 buffers.
  for (auto _ : state) {
    const bgra fitted = corvantis::view::fitInto(source(), kW, kH, canvas);
    auto st = corvantis::view::toNV12(fitted, nv12);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(nv12.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FitToNV12_Ours)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// Two passes: a bilinear scale into a 1280 × 720 buffer with 5120-byte rows, then the conversion;
// libyuv's ARGB is B, G, R, A in memory, matching BGRA.
void BM_FitToNV12_Libyuv(benchmark::State& state) {
  std::vector<std::uint8_t> scaled(static_cast<std::size_t>(kW) * kH * 4);
  std::vector<std::uint8_t> nv12(kNV12Bytes);
  for (auto _ : state) {
    libyuv::ARGBScale(source().pix.data(), source().stride, kSrcW, kSrcH, scaled.data(), kW * 4, kW, kH,
                      libyuv::kFilterBilinear);
    // The UV plane starts after the 921,600 luma bytes; both planes have 1280-byte rows.
    libyuv::ARGBToNV12(scaled.data(), kW * 4, nv12.data(), kW, nv12.data() + kW * kH, kW, kW, kH);
    benchmark::DoNotOptimize(nv12.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FitToNV12_Libyuv)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_FitToNV12_Swscale(benchmark::State& state) {
  SwsContext* ctx = sws_getContext(kSrcW, kSrcH, AV_PIX_FMT_BGRA, kW, kH, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr,
                                   nullptr, nullptr);
  if (!ctx) {
    state.SkipWithError("sws_getContext failed");
    return;
  }
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  // BT.709 on both sides, full-range input to limited-range output; brightness 0, and contrast and
  // saturation 1 << 16, which is 1.0 in 16.16 fixed point.
  sws_setColorspaceDetails(ctx, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
  std::vector<std::uint8_t> nv12(kNV12Bytes);
  const std::uint8_t* in[1] = {source().pix.data()};
  const int inStride[1] = {source().stride};
  std::uint8_t* out[2] = {nv12.data(), nv12.data() + kW * kH};
  const int outStride[2] = {kW, kW};
  for (auto _ : state) {
    // One slice of all 1080 source rows, so each call scales and converts the whole picture in a
    // single pass.
    benchmark::DoNotOptimize(sws_scale(ctx, in, inStride, 0, kSrcH, out, outStride));
    benchmark::DoNotOptimize(nv12.data());
  }
  sws_freeContext(ctx);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FitToNV12_Swscale)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace
