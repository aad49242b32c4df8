/*
 * Tests the scaler against hand-worked bytes and against two separate 64-bit formula
 * implementations of halving and bilinear filtering. It also has tables for fitSize, taps, rows
 * and sub. Byte equality is checked across every level from testpics::levels and across worker
 * counts 1 and 6. Each test that calls setSimd or setWorkers first declares a ScaleSettings named
 * keep in that scope.
 */
#include "view/scale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "view/test_pictures.h"

namespace corvantis::view {
namespace {

using testpics::levelName;
using testpics::levels;
using testpics::ScaleSettings;

// The bilinear formula written out on its own, in 64 bits, as the yardstick for every path.
std::vector<std::uint8_t> bilinearByFormula(const bgra& p, int w, int h) {
  // Recomputes the taps without calling taps(), flooring pos at 0 after the subtraction, so the
  // two computations are checked against each other.
  auto axis = [](std::int64_t n, std::int64_t m) {
    std::vector<tap> t;
    for (std::int64_t k = 0; k < m; ++k) {
      std::int64_t pos = n * (2 * k + 1) * 256 / (2 * m) - 128;
      if (pos < 0) pos = 0;
      const std::int64_t c = pos >> 8;
      t.push_back({static_cast<int>(c >= n ? n - 1 : c), static_cast<int>(c + 1 >= n ? n - 1 : c + 1),
                   static_cast<int>(c + 1 < n ? pos & 255 : 0)});
    }
    return t;
  };
  const auto tx = axis(p.w, w);
  const auto ty = axis(p.h, h);
  std::vector<std::uint8_t> out;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const auto [x0, x1, fx] = tx[static_cast<std::size_t>(x)];
      const auto [y0, y1, fy] = ty[static_cast<std::size_t>(y)];
      // Only blue, green and red are computed. Every output alpha is expected to be 255, whatever
      // the input alpha.
      for (int c = 0; c < 3; ++c) {
        auto px = [&](int yy, int xx) -> std::int64_t { return p.row(yy)[4 * xx + c]; };
        // Both axes weigh in 1/256 units, for a total of 1/65536, and adding 32768 before >> 16
        // rounds half up. For inputs 0 and 200 with fx 25, 200 · 25 · 256 = 1280000, and adding
        // 32768 then shifting by 16 gives 20.
        const std::int64_t sum = (px(y0, x0) * (256 - fx) + px(y0, x1) * fx) * (256 - fy) +
                                 (px(y1, x0) * (256 - fx) + px(y1, x1) * fx) * fy + 32768;
        out.push_back(static_cast<std::uint8_t>(sum >> 16));
      }
      out.push_back(255);
    }
  }
  return out;
}

std::vector<std::uint8_t> halveByFormula(const bgra& p) {
  std::vector<std::uint8_t> out;
  // Integer halving drops an odd last row and column, as halve does.
  for (int y = 0; y < p.h / 2; ++y) {
    for (int x = 0; x < p.w / 2; ++x) {
      for (int c = 0; c < 3; ++c) {
        const int s = p.row(2 * y)[8 * x + c] + p.row(2 * y)[8 * x + 4 + c] + p.row(2 * y + 1)[8 * x + c] +
                      p.row(2 * y + 1)[8 * x + 4 + c];
        // Adding 2 before >> 2 rounds the four-pixel mean half up: a sum of 7 gives 2 and a sum of
        // 35 gives 9.
        out.push_back(static_cast<std::uint8_t>((s + 2) >> 2));
      }
      out.push_back(255);
    }
  }
  return out;
}

TEST(ViewScale, FitSize) {
  struct Case {
    int w, h, maxW, maxH;
    size want;
  };
  // For 3000 × 100 the scale is 1280/3000, giving a height of 42.67, which rounds to 43 and is
  // made even as 42. For 1000 × 2000 the height limit sets the scale to 0.4. 10 × 10 rises to the
  // 16 floor, and 1921 × 1081 only loses its odd bit.
  const Case cases[] = {
      {1920, 1080, 1280, 800, {1280, 720}},
      {1000, 700, 1280, 800, {1000, 700}},
      {3000, 100, 1280, 800, {1280, 42}},
      {10, 10, 1280, 800, {16, 16}},
      {1000, 2000, 1280, 800, {400, 800}},   // the height decides
      {1920, 1080, 1280, 0, {1280, 720}},    // no height limit
      {1920, 1080, 0, 540, {960, 540}},      // no width limit
      {1921, 1081, 0, 0, {1920, 1080}},      // no limits: only made even
      {1920, 1080, -1, -5, {1920, 1080}},    // negative limits are no limits
      {0, 1080, 1280, 800, {0, 0}},
      {1920, 0, 1280, 800, {0, 0}},
      {-4, 100, 1280, 800, {0, 0}},
      {100, -4, 1280, 800, {0, 0}},
      {0, 0, 0, 0, {0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fitSize(c.w, c.h, c.maxW, c.maxH), c.want) << c.w << "x" << c.h << " in " << c.maxW << "x" << c.maxH;
  }
}

TEST(ViewScale, Taps) {
  struct Case {
    int n, m;
    std::vector<tap> want;
  };
  // For 2 → 5, k 1 gives 2 · 3 · 256 / 10 − 128 = 153 − 128 = 25. For k 4, c is 1, so both taps
  // are the last input with weight 0.
  const Case cases[] = {
      {4, 2, {{0, 1, 128}, {2, 3, 128}}},
      {3, 2, {{0, 1, 64}, {1, 2, 192}}},
      {2, 5, {{0, 1, 0}, {0, 1, 25}, {0, 1, 128}, {0, 1, 230}, {1, 1, 0}}},
      {1, 16, std::vector<tap>(16, tap{0, 0, 0})},
      {0, 4, {}},
      {4, 0, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(taps(c.n, c.m), c.want) << c.n << " -> " << c.m;
  // n × (2k + 1) × 256 passes 2^31 here: the last taps come out right only in 64 bits.
  const auto big = taps(4000, 3000);
  ASSERT_EQ(big.size(), 3000u);
  EXPECT_EQ(big[2998], (tap{3997, 3998, 128}));
  // For k 2999: 4000 · 5999 · 256 / 6000 rounds down to 1023829, and subtracting 128 gives
  // 1023701, which is c 3998 with remainder f 213.
  EXPECT_EQ(big[2999], (tap{3998, 3999, 213}));
}

TEST(ViewScale, HalveFiveByFive) {
  // Blue 10x + 50y, green 7xy, red a checkerboard of 0 and 255, alpha 0; the last row and
  // column (white) fall outside every 2 × 2 block.
  bgra p = bgra::make(5, 5);
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 5; ++x) {
      std::uint8_t* px = p.row(y) + 4 * x;
      const bool edge = x == 4 || y == 4;
      px[0] = edge ? 255 : static_cast<std::uint8_t>(10 * x + 50 * y);
      px[1] = edge ? 255 : static_cast<std::uint8_t>(7 * x * y);
      // Each 2 × 2 block of the checkerboard holds two 255s. The sum is 510, and (510 + 2) >> 2
      // gives 128.
      px[2] = edge ? 255 : ((x + y) % 2 ? 255 : 0);
      px[3] = edge ? 255 : 0;
    }
  }
  // The same expected bytes apply at every vector level, so the halving paths must agree exactly.
  for (simd l : levels()) {
    ScaleSettings keep;
    setSimd(l);
    const bgra h = halve(p);
    ASSERT_EQ(h.w, 2);
    ASSERT_EQ(h.h, 2);
    // Blue: 120/4, 200/4, 520/4, 600/4. Green rounds: 7/4 -> 2, 35/4 -> 9, 175/4 -> 44.
    const std::vector<std::uint8_t> want = {30, 2, 128, 255, 50, 9, 128, 255, 130, 9, 128, 255, 150, 44, 128, 255};
    EXPECT_EQ(testpics::tight(h), want) << levelName(l);
  }
}

TEST(ViewScale, BilinearHandWorked) {
  struct Case {
    std::string name;
    bgra in;
    int w, h;
    std::vector<std::uint8_t> want;
  };
  // 4 × 4 -> 2 × 2: each output is the rounded mean of its 2 × 2 block. Blue 16 × index,
  // green 2 at each block's top-left (rounds up to 1), red 1 there (rounds down to 0).
  bgra four = bgra::make(4, 4);
  for (int i = 0; i < 16; ++i) {
    std::uint8_t* px = four.pix.data() + 4 * i;
    const bool corner = (i % 4) % 2 == 0 && (i / 4) % 2 == 0;
    px[0] = static_cast<std::uint8_t>(16 * i);
    px[1] = corner ? 2 : 0;
    px[2] = corner ? 1 : 0;
    px[3] = 0;
  }
  // 2 × 1 -> 5 × 1: blue 0 and 200 under the taps (0,1,0) (0,1,25) (0,1,128) (0,1,230) (1,1,0).
  bgra two = testpics::flat(2, 1, 0, 0, 0);
  // Byte 4 is the blue of the second pixel.
  two.pix[4] = 200;
  // For 4 → 2 the taps on each axis are (0,1,128) and (2,3,128), so each output weighs its block
  // equally. Block indices 0, 1, 4 and 5 give blue 0, 16, 64 and 80, which average to 40.
  const Case cases[] = {
      {"4x4 to 2x2", four, 2, 2, {40, 1, 0, 255, 72, 1, 0, 255, 168, 1, 0, 255, 200, 1, 0, 255}},
      {"2x1 to 5x1", two, 5, 1, {0, 0, 0, 255, 20, 0, 0, 255, 100, 0, 0, 255, 180, 0, 0, 255, 200, 0, 0, 255}},
  };
  for (const Case& c : cases) {
    for (simd l : levels()) {
      ScaleSettings keep;
      setSimd(l);
      EXPECT_EQ(testpics::tight(bilinear(c.in, c.w, c.h)), c.want) << c.name << " " << levelName(l);
    }
  }
}

TEST(ViewScale, ResizeHalvesThenFilters) {
  const bgra src = testpics::noise(3840, 2160, 7);
  struct Case {
    int w, h;
    int halvings;
  };
  // 1920 × 1080 halves once to an exact match and skips the filter. 640 × 360 halves to 1920 ×
  // 1080 and then 960 × 540 before filtering. 2000 × 1000 cannot halve, since 3840 < 4000.
  const Case cases[] = {{1280, 720, 1}, {640, 360, 2}, {1920, 1080, 1}, {2000, 1000, 0}};
  for (const Case& c : cases) {
    bgra want = src;
    for (int i = 0; i < c.halvings; ++i) want = halve(want);
    if (want.w != c.w || want.h != c.h) want = bilinear(want, c.w, c.h);
    const bgra got = resize(src, c.w, c.h);
    ASSERT_EQ(got.w, c.w);
    ASSERT_EQ(got.h, c.h);
    EXPECT_TRUE(testpics::tight(got) == testpics::tight(want)) << c.w << "x" << c.h;
  }
  // The same size is the picture itself.
  const bgra same = resize(src, 3840, 2160);
  // No halving and a matching size return src itself, so the span points at the same bytes.
  EXPECT_EQ(same.pix.data(), src.pix.data());
  EXPECT_TRUE(resize(src, 0, 10).empty());
  EXPECT_TRUE(resize(bgra{}, 10, 10).empty());
}

TEST(ViewScale, FitIntoCentresWithZeroBars) {
  struct Case {
    int srcW, srcH, w, h;
    rect content;  // where the picture lands; everything else is zero bytes
  };
  // For 3000 × 100 the content is 1280 × 42, centred at (800 − 42) / 2 = 379. For 10 × 10 the
  // content is raised to 16 × 16 and centred at 632, 392. For 1920 × 1080 the content is 1280 ×
  // 720, with 40-row bars.
  const Case cases[] = {
      {1000, 700, 1280, 800, {140, 50, 1140, 750}},
      {3000, 100, 1280, 800, {0, 379, 1280, 421}},
      {10, 10, 1280, 800, {632, 392, 648, 408}},
      {1920, 1080, 1280, 800, {0, 40, 1280, 760}},
      {0, 0, 64, 48, {}},  // nothing to show: all zero
  };
  std::vector<std::uint8_t> canvas;
  for (const Case& c : cases) {
    const bgra src = c.srcW > 0 ? testpics::noise(c.srcW, c.srcH, 3) : bgra{};
    const bgra got = fitInto(src, c.w, c.h, canvas);
    ASSERT_EQ(got.w, c.w);
    ASSERT_EQ(got.h, c.h);
    // Every case in this table letterboxes, including the empty source, whose zero-sized fit
    // differs from the target.
    EXPECT_EQ(got.pix.data(), canvas.data()) << "letterboxed on the caller's canvas";
    const bgra want = resize(src, c.content.width(), c.content.height());
    bool barsZero = true, contentSame = true;
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) {
        const std::uint8_t* px = got.row(y) + 4 * x;
        const bool inside = x >= c.content.left && x < c.content.right && y >= c.content.top && y < c.content.bottom;
        if (!inside) {
          barsZero = barsZero && px[0] == 0 && px[1] == 0 && px[2] == 0 && px[3] == 0;
        } else {
          const std::uint8_t* w = want.row(y - c.content.top) + 4 * (x - c.content.left);
          contentSame = contentSame && std::equal(px, px + 4, w);
        }
      }
    }
    EXPECT_TRUE(barsZero) << c.srcW << "x" << c.srcH;
    EXPECT_TRUE(contentSame) << c.srcW << "x" << c.srcH;
  }
  // The same aspect needs no canvas.
  const bgra full = fitInto(testpics::noise(1920, 1080, 4), 1280, 720, canvas);
  EXPECT_NE(full.pix.data(), canvas.data());
  EXPECT_EQ(full.w, 1280);
  // A zero target width returns empty before any resize.
  EXPECT_TRUE(fitInto(testpics::noise(100, 100, 4), 0, 720, canvas).empty());
}

TEST(ViewScale, FitIntoReusedCanvasHoldsNoStaleBytes) {
  // The canvas is prefilled with 0xEE, so any byte that is not rewritten would show up as
  // non-zero.
  std::vector<std::uint8_t> canvas(1280 * 800 * 4, 0xEE);
  const bgra big = fitInto(testpics::flat(1000, 700, 255, 255, 255), 1280, 800, canvas);
  ASSERT_EQ(big.w, 1280);
  const std::uint8_t* kept = canvas.data();
  // A smaller target on the same canvas: the white of the last picture must be gone.
  const bgra small = fitInto(testpics::flat(100, 40, 9, 9, 9), 200, 160, canvas);
  ASSERT_EQ(small.w, 200);
  ASSERT_EQ(small.h, 160);
  EXPECT_EQ(canvas.data(), kept) << "a canvas big enough is reused";
  int nonZero = 0;
  for (int y = 0; y < small.h; ++y)
    for (int x = 0; x < small.w; ++x) nonZero += small.row(y)[4 * x] != 0;
  EXPECT_EQ(nonZero, 100 * 40);  // only the picture's own pixels (blue 9)
  EXPECT_EQ(small.row(60)[4 * 50], 9);
  EXPECT_EQ(small.row(59)[4 * 50], 0);
  EXPECT_EQ(small.row(60)[4 * 49], 0);
}

TEST(ViewScale, PaddedRowsGiveTheTightResult) {
  const bgra src = testpics::noise(301, 157, 11);
  const bgra pad = testpics::padded(src, 13);
  // Padding of 13 on each side gives (301 + 26) · 4 bytes per row, so each row ends 104 bytes
  // before the next begins.
  ASSERT_EQ(pad.stride, (301 + 26) * 4);
  std::vector<std::uint8_t> c1, c2;
  for (simd l : levels()) {
    ScaleSettings keep;
    setSimd(l);
    // halve drops the odd last row and column in both layouts. resize to 100 × 50 halves to 150 ×
    // 78 and then filters. fitInto 320 × 320 fits 300 × 156 and letterboxes. Each result must
    // match the packed source.
    EXPECT_EQ(testpics::tight(halve(pad)), testpics::tight(halve(src))) << levelName(l);
    EXPECT_EQ(testpics::tight(bilinear(pad, 203, 99)), testpics::tight(bilinear(src, 203, 99))) << levelName(l);
    EXPECT_EQ(testpics::tight(bilinear(pad, 640, 480)), testpics::tight(bilinear(src, 640, 480))) << levelName(l);
    EXPECT_EQ(testpics::tight(resize(pad, 100, 50)), testpics::tight(resize(src, 100, 50))) << levelName(l);
    EXPECT_EQ(testpics::tight(fitInto(pad, 320, 320, c1)), testpics::tight(fitInto(src, 320, 320, c2))) << levelName(l);
  }
}

TEST(ViewScale, SameBytesForEveryWorkerCountAndVectorLevel) {
  struct Case {
    int w, h, outW, outH;
  };
  // Awkward sizes: heights around the 64-row threshold, widths that are no multiple of 32.
  const Case cases[] = {
      {333, 131, 77, 62}, {250, 190, 97, 63}, {75, 64, 121, 64}, {1001, 600, 211, 65},
      {45, 33, 130, 66},  {3, 2, 45, 66},     {517, 263, 499, 129},
  };
  std::uint32_t seed = 100;
  for (const Case& c : cases) {
    const bgra src = testpics::noise(c.w, c.h, ++seed);
    const auto wantBilinear = bilinearByFormula(src, c.outW, c.outH);
    const auto wantHalve = halveByFormula(src);
    for (simd l : levels()) {
      // Worker count 1 runs each picture in one call, and 6 chunks every output of at least 64
      // rows.
      for (int n : {1, 6}) {
        ScaleSettings keep;
        setSimd(l);
        setWorkers(n);
        const std::string at = std::to_string(c.w) + "x" + std::to_string(c.h) + " -> " + std::to_string(c.outW) +
                               "x" + std::to_string(c.outH) + " " + levelName(l) + " workers " + std::to_string(n);
        EXPECT_TRUE(testpics::tight(bilinear(src, c.outW, c.outH)) == wantBilinear) << at;
        EXPECT_TRUE(testpics::tight(halve(src)) == wantHalve) << at;
      }
    }
  }
}

TEST(ViewScale, RowsSplitsIntoOneChunkPerWorker) {
  ScaleSettings keep;
  struct Case {
    int n, workers;
    std::vector<std::pair<int, int>> want;
  };
  const Case cases[] = {
      {63, 6, {{0, 63}}},                        // too few rows: one call, here
      {64, 1, {{0, 64}}},                        // one worker
      {64, 6, {{0, 11}, {11, 22}, {22, 33}, {33, 44}, {44, 55}, {55, 64}}},
      {100, 3, {{0, 34}, {34, 68}, {68, 100}}},
      {0, 6, {}},
  };
  for (const Case& c : cases) {
    setWorkers(c.workers);
    std::mutex mu;
    std::vector<std::pair<int, int>> got;
    // Chunks run concurrently and in any order, so the recording is locked and the result is
    // sorted before comparison.
    rows(c.n, [&](int from, int to) {
      std::lock_guard lock(mu);
      got.emplace_back(from, to);
    });
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.n << " rows, " << c.workers << " workers";
  }
  // Out-of-range counts clamp to the ends, 6 and 1.
  setWorkers(99);
  EXPECT_EQ(workers(), 6);
  setWorkers(0);
  EXPECT_EQ(workers(), 1);
}

TEST(ViewPicture, SubSharesAndClips) {
  bgra p = testpics::noise(10, 8, 5);
  struct Case {
    rect r;
    int w, h;
    std::size_t offset;
  };
  // Rows are 10 · 4 = 40 bytes. {2,3,7,6} starts at row 3, column 2, that is 128 bytes in.
  // {-5,-5,4,2} clips to the top-left corner, and {8,6,20,20} clips to the bottom-right 2 × 2.
  // {3,3,3,5} is zero-wide, and {12,0,15,8} lies right of the picture.
  const Case cases[] = {
      {{2, 3, 7, 6}, 5, 3, 3 * 40 + 2 * 4},
      {{-5, -5, 4, 2}, 4, 2, 0},
      {{8, 6, 20, 20}, 2, 2, 6 * 40 + 8 * 4},
      {{3, 3, 3, 5}, 0, 0, 0},
      {{12, 0, 15, 8}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const bgra s = sub(p, c.r);
    EXPECT_EQ(s.w, c.w);
    EXPECT_EQ(s.h, c.h);
    if (s.empty()) continue;
    EXPECT_EQ(s.stride, p.stride);
    EXPECT_EQ(s.pix.data(), p.pix.data() + c.offset);
    // The span ends at the last pixel: a 5 × 3 sub-picture spans 2 · 40 + 20 = 100 bytes.
    EXPECT_EQ(s.pix.size(), spanBytes(s.w, s.h, s.stride));
  }
  // 10 × 9 at stride 40 needs 8 · 40 + 40 = 360 bytes, but p holds 320.
  EXPECT_TRUE(bgra::over(p.pix, 10, 9, 40).empty()) << "more rows than the bytes hold";
  EXPECT_TRUE(bgra::over(p.pix, 10, 8, 36).empty()) << "a stride below 4 × width";
}

}  // namespace
}  // namespace corvantis::view
