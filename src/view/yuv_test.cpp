/*
 * Tests the colour conversion from several sides: exact outputs for flat colours, the refusals,
 * bounds on the output, padded rows, cut blocks at odd sizes, and byte-equality with a formula
 * written out separately, for every worker count and vector level. Each place that changes the
 * vector level or the worker count holds a ScaleSettings, so the settings are put back when the
 * scope ends. Outputs start out filled with 0xCD, so bytes left unwritten show up in the
 * comparisons.
 */
#include "view/yuv.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "view/scale.h"
#include "view/test_pictures.h"

namespace corvantis::view {
namespace {

using testpics::levelName;
using testpics::levels;
using testpics::ScaleSettings;

// Adds 128 to a signed chroma value and clamps it: -43 becomes 85, and 200 becomes 255.
std::uint8_t clampTo8(int v) { return static_cast<std::uint8_t>(v < -128 ? 0 : v > 127 ? 255 : v + 128); }

// The NV12 formulas written out on their own, as the yardstick for every path.
std::vector<std::uint8_t> nv12ByFormula(const bgra& p) {
  const int w = p.w, h = p.h;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w * h * 3 / 2));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::uint8_t* px = p.row(y) + 4 * x;
      // BT.709 limited-range weights in eighths of a byte sum to 220, so white gives ((220 × 255 +
      // 128) >> 8) + 16 = 235.
      const int luma = ((47 * px[2] + 157 * px[1] + 16 * px[0] + 128) >> 8) + 16;
      out[static_cast<std::size_t>(y * w + x)] = static_cast<std::uint8_t>(luma);
    }
  }
  // Needs an even width and height; each 2 × 2 block is summed unaveraged.
  for (int y = 0; y < h; y += 2) {
    for (int x = 0; x < w; x += 2) {
      int bs = 0, gs = 0, rs = 0;
      for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
          const std::uint8_t* px = p.row(y + dy) + 4 * (x + dx);
          bs += px[0];
          gs += px[1];
          rs += px[2];
        }
      }
      // Chroma row y / 2 is w bytes long; the block at even x puts U at x and V at x + 1.
      const std::size_t at = static_cast<std::size_t>(w * h + (y / 2) * w + x);
      // The shift of 10 takes 8 bits of weight plus the divide by 4. These U weights sum to -1, so
      // white gives (-1020 + 512) >> 10 = -1, that is 127, as ExactColours expects.
      out[at] = clampTo8((112 * bs - 26 * rs - 87 * gs + 512) >> 10);
      out[at + 1] = clampTo8((112 * rs - 102 * gs - 10 * bs + 512) >> 10);
    }
  }
  return out;
}

std::vector<std::uint8_t> nv12(const bgra& p) {
  // EXPECT rather than ASSERT, because this helper returns a value.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(p.w * p.h * 3 / 2), 0xCD);
  const auto st = toNV12(p, out);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
  return out;
}

// Y, Cb and Cr one after another.
std::vector<std::uint8_t> planes(const ycbcr& c) {
  // One vector, so a single comparison covers all three planes.
  std::vector<std::uint8_t> out = c.y;
  out.insert(out.end(), c.cb.begin(), c.cb.end());
  out.insert(out.end(), c.cr.begin(), c.cr.end());
  return out;
}

TEST(ViewYuv, ExactColours) {
  struct Case {
    std::string name;
    std::uint8_t b, g, r, a;
    std::uint8_t y, u, v;         // NV12, BT.709 limited range
    std::uint8_t jy, jcb, jcr;    // JPEG, full range
  };
  const Case cases[] = {
      {"white", 255, 255, 255, 255, 235, 127, 128, 255, 128, 128},
      {"black", 0, 0, 0, 255, 16, 128, 128, 0, 128, 128},
      {"zero border", 0, 0, 0, 0, 16, 128, 128, 0, 128, 128},
      {"red", 0, 0, 255, 255, 63, 102, 240, 76, 85, 255},
      {"green", 0, 255, 0, 255, 172, 41, 26, 150, 44, 21},
      {"blue", 255, 0, 0, 255, 32, 240, 118, 29, 255, 107},
      {"dark brown", 10, 20, 30, 7, 34, 123, 133, 22, 121, 134},
  };
  for (const Case& c : cases) {
    // "zero border" and "dark brown" carry alpha 0 and 7, so the cases also show that alpha has no
    // effect.
    const bgra p = testpics::flat(34, 18, c.b, c.g, c.r, c.a);
    for (simd l : levels()) {
      // Inside the loop, so each level is set from a restored state.
      ScaleSettings keep;
      setSimd(l);
      const auto out = nv12(p);
      std::vector<std::uint8_t> want(34 * 18, c.y);
      // 34 × 18 has 17 × 9 = 153 chroma blocks, each giving one U and V pair.
      for (int i = 0; i < 34 * 9 / 2; ++i) {
        want.push_back(c.u);
        want.push_back(c.v);
      }
      EXPECT_EQ(out, want) << c.name << " " << levelName(l);
    }
    // toYCbCr picks no kernel per level, so it is checked once per colour.
    const ycbcr j = toYCbCr(p);
    EXPECT_EQ(j.y, std::vector<std::uint8_t>(34 * 18, c.jy)) << c.name;
    EXPECT_EQ(j.cb, std::vector<std::uint8_t>(17 * 9, c.jcb)) << c.name;
    EXPECT_EQ(j.cr, std::vector<std::uint8_t>(17 * 9, c.jcr)) << c.name;
  }
}

TEST(ViewYuv, NV12RefusesWhatItCannotConvert) {
  struct Case {
    std::string name;
    int w, h;
    std::size_t bytes;
    std::string error;
  };
  const Case cases[] = {
      {"odd width", 17, 16, 17 * 16 * 2, "toNV12: odd size 17x16"},
      {"odd height", 16, 17, 16 * 17 * 2, "toNV12: odd size 16x17"},
      {"empty", 0, 0, 16, "toNV12: empty picture"},
      {"short output", 16, 16, 16 * 16 * 3 / 2 - 1, "toNV12: 383 bytes of output for 16x16, need 384"},
  };
  for (const Case& c : cases) {
    // A zero width stands for the empty picture, which noise is not asked to make.
    const bgra p = c.w > 0 ? testpics::noise(c.w, c.h, 1) : bgra{};
    std::vector<std::uint8_t> out(c.bytes, 0xCD);
    const auto st = toNV12(p, out);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message(), c.error);
    // A refused call must leave the whole output as it was.
    EXPECT_EQ(out, std::vector<std::uint8_t>(c.bytes, 0xCD)) << c.name << ": nothing written";
  }
}

TEST(ViewYuv, NV12WritesNothingPastItsSize) {
  const bgra p = testpics::noise(98, 66, 2);
  const std::size_t need = 98 * 66 * 3 / 2;
  for (simd l : levels()) {
    ScaleSettings keep;
    setSimd(l);
    // 64 guard bytes after the exact size catch any store past the end at any level.
    std::vector<std::uint8_t> out(need + 64, 0xCD);
    ASSERT_TRUE(toNV12(p, out).has_value());
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + static_cast<std::ptrdiff_t>(need), out.end()),
              std::vector<std::uint8_t>(64, 0xCD))
        << levelName(l);
  }
}

TEST(ViewYuv, YCbCrAveragesOnlyThePixelsInside) {
  // 3 × 3, black but for a red bottom-right corner, which is a chroma block of its own.
  bgra corner = testpics::flat(3, 3, 0, 0, 0);
  // Byte 10 of row 2 is the red of pixel 2. With cStride 2 and 2 chroma rows, that pixel is the
  // only one in block (1, 1), so it keeps pure red's Cb 85 and Cr 255.
  corner.row(2)[10] = 255;
  // 3 × 1: red 10 and 11 share a block (mean 10 in integer division); 255 is alone.
  bgra line = testpics::flat(3, 1, 0, 0, 0);
  // Bytes 2 and 6 are the reds of pixels 0 and 1. Red 10 and red 11 both give luma 3; their mean,
  // 10, gives Cb (-110590 + 32768) >> 16 = -2, that is 126, and Cr 5, that is 133.
  line.pix[2] = 10;
  line.pix[6] = 11;
  line.pix[10] = 255;
  struct Case {
    std::string name;
    bgra p;
    std::vector<std::uint8_t> y, cb, cr;
  };
  const Case cases[] = {
      {"corner", corner, {0, 0, 0, 0, 0, 0, 0, 0, 76}, {128, 128, 128, 85}, {128, 128, 128, 255}},
      {"line", line, {3, 3, 76}, {126, 85}, {133, 255}},
  };
  for (const Case& c : cases) {
    const ycbcr j = toYCbCr(c.p);
    EXPECT_EQ(j.w, c.p.w);
    EXPECT_EQ(j.cStride, (c.p.w + 1) / 2);
    EXPECT_EQ(j.y, c.y) << c.name;
    EXPECT_EQ(j.cb, c.cb) << c.name;
    EXPECT_EQ(j.cr, c.cr) << c.name;
  }
  EXPECT_TRUE(toYCbCr(bgra{}).y.empty());
}

TEST(ViewYuv, PaddedRowsGiveTheTightResult) {
  const bgra src = testpics::noise(130, 132, 21);
  // Five fill pixels on each side and a row above and below, all 0xA5, so any read that ignores
  // the stride changes the result.
  const bgra pad = testpics::padded(src, 5);
  for (simd l : levels()) {
    ScaleSettings keep;
    setSimd(l);
    EXPECT_EQ(nv12(pad), nv12(src)) << levelName(l);
  }
  // An odd size, which toNV12 refuses, exercises the cut chroma blocks of toYCbCr through padding.
  const bgra odd = testpics::noise(71, 33, 22);
  EXPECT_EQ(planes(toYCbCr(testpics::padded(odd, 3))), planes(toYCbCr(odd)));
}

TEST(ViewYuv, SameBytesForEveryWorkerCountAndVectorLevel) {
  struct Case {
    int w, h;
  };
  // Heights around 64 rows and, for the pairs of rows, around 64 pairs; widths no multiple of 32.
  const Case cases[] = {{78, 62}, {98, 64}, {130, 66}, {46, 128}, {202, 132}, {2, 130}, {18, 2}};
  std::uint32_t seed = 300;
  for (const Case& c : cases) {
    const bgra src = testpics::noise(c.w, c.h, ++seed);
    // The formula is independent of the settings; the YCbCr yardsticks below are taken with one
    // worker and plain code, and every other combination must match them byte for byte.
    const auto want = nv12ByFormula(src);
    ScaleSettings keep;
    setWorkers(1);
    setSimd(simd::plain);
    const auto wantJ = planes(toYCbCr(src));
    // Cropping one column and one row from an even size gives an odd, padded sub-picture: 18 × 2
    // becomes 17 × 1.
    const auto wantOdd = planes(toYCbCr(sub(src, {0, 0, c.w - 1, c.h - 1})));
    for (simd l : levels()) {
      // Six workers split the sizes near 64 rows or pairs unevenly.
      for (int n : {1, 6}) {
        setSimd(l);
        setWorkers(n);
        const std::string at =
            std::to_string(c.w) + "x" + std::to_string(c.h) + " " + levelName(l) + " workers " + std::to_string(n);
        // EXPECT_TRUE on == keeps gtest from printing both large vectors on a failure.
        EXPECT_TRUE(nv12(src) == want) << at;
        EXPECT_TRUE(planes(toYCbCr(src)) == wantJ) << at;
        EXPECT_TRUE(planes(toYCbCr(sub(src, {0, 0, c.w - 1, c.h - 1}))) == wantOdd) << at;
      }
    }
  }
}

}  // namespace
}  // namespace corvantis::view
