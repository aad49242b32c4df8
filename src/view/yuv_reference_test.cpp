// Our colour conversion against swscale (NV12, BT.709, limited range) and libyuv (JPEG's
// full-range 4:2:0) on smooth pictures.
#include <gtest/gtest.h>
#include <libyuv.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <string>
#include <vector>

#include "view/test_pictures.h"
#include "view/yuv.h"

namespace corvantis::view {
namespace {

// Builds the reference NV12 with swscale at the same size, so only the colour conversion is
// compared.
std::vector<std::uint8_t> swscaleNV12(const bgra& src) {
  SwsContext* ctx = sws_getContext(src.w, src.h, AV_PIX_FMT_BGRA, src.w, src.h, AV_PIX_FMT_NV12,
                                   SWS_BILINEAR | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
  EXPECT_NE(ctx, nullptr);
  if (!ctx) return {};
  // RGB in full range, YUV out in BT.709 limited range.
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  // The source range flag is 1 (full) and the destination flag is 0 (limited); brightness 0,
  // contrast 1 << 16 and saturation 1 << 16 leave the picture otherwise unchanged.
  sws_setColorspaceDetails(ctx, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
  const std::size_t luma = static_cast<std::size_t>(src.w) * static_cast<std::size_t>(src.h);
  std::vector<std::uint8_t> out(luma * 3 / 2);
  const std::uint8_t* in[1] = {src.pix.data()};
  const int inStride[1] = {src.stride};
  std::uint8_t* dst[2] = {out.data(), out.data() + luma};
  // Both planes are w bytes per row: the chroma plane holds w / 2 interleaved U and V pairs.
  const int dstStride[2] = {src.w, src.w};
  // sws_scale returns the number of output rows written, which must be the full height.
  const int rows = sws_scale(ctx, in, inStride, 0, src.h, dst, dstStride);
  EXPECT_EQ(rows, src.h);
  sws_freeContext(ctx);
  return out;
}

TEST(ViewYuvReference, NV12AgreesWithSwscale) {
  // The last size's width, 202, is not a multiple of 4.
  const std::pair<int, int> sizes[] = {{1280, 720}, {640, 360}, {202, 130}};
  std::uint32_t seed = 70;
  for (const auto& [w, h] : sizes) {
    const bgra src = testpics::smooth(w, h, ++seed);
    std::vector<std::uint8_t> ours(static_cast<std::size_t>(w * h * 3 / 2));
    ASSERT_TRUE(toNV12(src, ours).has_value());
    const auto theirs = swscaleNV12(src);
    const std::size_t luma = static_cast<std::size_t>(w * h);
    const std::span<const std::uint8_t> o(ours), t(theirs);
    // Luma and chroma are compared separately, so an error in one plane cannot hide behind a good
    // score in the other.
    EXPECT_GE(testpics::psnr(o.first(luma), t.first(luma)), 45.0) << w << "x" << h << " luma";
    EXPECT_GE(testpics::psnr(o.subspan(luma), t.subspan(luma)), 45.0) << w << "x" << h << " chroma";
    // Records the whole-picture PSNR in the test report.
    RecordProperty(std::to_string(w) + "x" + std::to_string(h) + "_psnr", std::to_string(testpics::psnr(o, t)));
  }
}

TEST(ViewYuvReference, YCbCrAgreesWithLibyuvJ420) {
  const std::pair<int, int> sizes[] = {{1280, 720}, {640, 480}, {202, 130}};
  std::uint32_t seed = 90;
  for (const auto& [w, h] : sizes) {
    const bgra src = testpics::smooth(w, h, ++seed);
    const ycbcr ours = toYCbCr(src);
    // Chroma planes round up, so 202 × 130 gives 101 × 65.
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::vector<std::uint8_t> y(static_cast<std::size_t>(w * h)), u(static_cast<std::size_t>(cw * ch)), v(u.size());
    // libyuv's ARGB is B, G, R, A in memory, the same byte order as bgra; ARGBToJ420 returns 0 on
    // success.
    ASSERT_EQ(libyuv::ARGBToJ420(src.pix.data(), src.stride, y.data(), w, u.data(), cw, v.data(), cw, w, h), 0);
    // psnr returns 0 for planes of different lengths, so a size mismatch fails here as well.
    EXPECT_GE(testpics::psnr(ours.y, y), 45.0) << w << "x" << h << " Y";
    EXPECT_GE(testpics::psnr(ours.cb, u), 45.0) << w << "x" << h << " Cb";
    EXPECT_GE(testpics::psnr(ours.cr, v), 45.0) << w << "x" << h << " Cr";
  }
}

}  // namespace
}  // namespace corvantis::view
