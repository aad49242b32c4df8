// Our scaler against libyuv's bilinear scaler on smooth pictures, where the two filters differ
// only by rounding (on hard edges they differ by design).
//
// libyuv's bilinear filter runs here on each colour plane (ScalePlane). Its packed-pixel
// ARGBScale blends columns with weights that add up to 127/128 (libyuv bug 607, "replace
// 0x7f ^ f with 128 - f"): a flat 200 comes out as 198, so on bright pictures it sits about
// 1.5 levels below any exact bilinear filter (43.4 dB against ours), while its plane scaler,
// the same filter without that fault, agrees with ours within rounding.
#include <gtest/gtest.h>
#include <libyuv.h>

#include <cstdint>
#include <string>
#include <vector>

#include "view/scale.h"
#include "view/test_pictures.h"

namespace corvantis::view {
namespace {

// libyuv's bilinear scaler applied to each of blue, green, red and alpha on its own.
std::vector<std::uint8_t> libyuvScale(const bgra& src, int w, int h) {
  const std::size_t in = static_cast<std::size_t>(src.w) * static_cast<std::size_t>(src.h);
  const std::size_t out = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  std::vector<std::uint8_t> result(out * 4), plane(in), scaled(out);
  for (int c = 0; c < 4; ++c) {
    for (int y = 0; y < src.h; ++y)
      for (int x = 0; x < src.w; ++x) plane[static_cast<std::size_t>(y * src.w + x)] = src.row(y)[4 * x + c];
    libyuv::ScalePlane(plane.data(), src.w, src.w, src.h, scaled.data(), w, w, h, libyuv::kFilterBilinear);
    for (std::size_t i = 0; i < out; ++i) result[4 * i + static_cast<std::size_t>(c)] = scaled[i];
  }
  return result;
}

TEST(ViewScaleReference, ResizeAgreesWithLibyuvBilinear) {
  struct Case {
    int w, h, outW, outH;
  };
  const Case cases[] = {
      {1920, 1080, 1280, 720}, {3840, 2160, 1280, 720}, {1000, 700, 640, 448},
      {1280, 720, 1920, 1080}, {333, 257, 200, 150},
  };
  std::uint32_t seed = 40;
  for (const Case& c : cases) {
    const bgra src = testpics::smooth(c.w, c.h, ++seed);
    const auto ours = testpics::tight(resize(src, c.outW, c.outH));
    const auto theirs = libyuvScale(src, c.outW, c.outH);
    const double db = testpics::psnr(ours, theirs);
    EXPECT_GE(db, 45.0) << c.w << "x" << c.h << " -> " << c.outW << "x" << c.outH;
    RecordProperty(std::to_string(c.w) + "x" + std::to_string(c.h) + "_psnr", std::to_string(db));
  }
}

}  // namespace
}  // namespace corvantis::view
