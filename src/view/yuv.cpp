/*
 * Turns BGRA pictures into NV12 and into full-range 4:2:0 YCbCr. toNV12 checks the picture and the
 * output length before it writes anything, then hands each pair of rows to the kernel table from
 * kernels::current(), and rows() splits the pairs among workers. toYCbCr works pixel by pixel in
 * plain code and is split by chroma rows in the same way. In both, a work item writes only its own
 * luma rows and its own chroma row, so the ranges given to different workers never overlap.
 */
#include "view/yuv.h"

#include <fmt/format.h>

#include "view/kernels.h"
#include "view/scale.h"

namespace corvantis::view {
namespace {

// The 16-bit fixed-point weights sum to 65536, so white stays 255, and adding 32768 rounds to
// nearest. Red 255 gives (4996725 + 32768) >> 16 = 76.
std::uint8_t fullLuma(int r, int g, int b) {
  return static_cast<std::uint8_t>((19595 * r + 38470 * g + 7471 * b + 32768) >> 16);
}

}  // namespace

base::Status toNV12(const bgra& p, std::span<std::uint8_t> out) {
  if (p.empty()) return base::Fail("toNV12: empty picture");
  if (p.w % 2 != 0 || p.h % 2 != 0) return base::Fail(fmt::format("toNV12: odd size {}x{}", p.w, p.h));
  const std::size_t w = static_cast<std::size_t>(p.w);
  const std::size_t h = static_cast<std::size_t>(p.h);
  // Exact because both sizes are even: 16 × 16 needs 256 luma bytes plus 8 chroma rows of 16
  // bytes, 384 in all.
  const std::size_t need = w * h * 3 / 2;
  if (out.size() < need) {
    return base::Fail(fmt::format("toNV12: {} bytes of output for {}x{}, need {}", out.size(), p.w, p.h, need));
  }
  std::uint8_t* luma = out.data();
  std::uint8_t* chroma = out.data() + w * h;
  const auto& k = kernels::current();
  // Pair `pair` owns luma rows 2·pair and 2·pair + 1 and chroma row `pair`, which is w bytes of
  // interleaved U and V.
  rows(p.h / 2, [&](int from, int to) {
    for (int pair = from; pair < to; ++pair) {
      const std::size_t y = 2 * static_cast<std::size_t>(pair);
      // Rows are fetched through p.row, so a padded stride is honoured and only w pixels of each
      // row are read.
      k.nv12Pair(p.row(2 * pair), p.row(2 * pair + 1), p.w, luma + y * w, luma + (y + 1) * w,
                 chroma + static_cast<std::size_t>(pair) * w);
    }
  });
  return base::Ok();
}

ycbcr toYCbCr(const bgra& p) {
  ycbcr out;
  // An empty picture yields sizes 0 and empty planes.
  if (p.empty()) return out;
  out.w = p.w;
  out.h = p.h;
  out.yStride = p.w;
  out.cStride = (p.w + 1) / 2;
  const int ch = (p.h + 1) / 2;
  out.y.resize(static_cast<std::size_t>(p.w) * static_cast<std::size_t>(p.h));
  out.cb.resize(static_cast<std::size_t>(out.cStride) * static_cast<std::size_t>(ch));
  out.cr.resize(out.cb.size());
  rows(ch, [&](int from, int to) {
    for (int cy = from; cy < to; ++cy) {
      const int y0 = 2 * cy;
      // The last chroma row of an odd height has only one source row; for example, height 3 gives
      // chroma rows 0 and 1, and row 1 covers source row 2 alone.
      const int nrows = y0 + 1 < p.h ? 2 : 1;
      for (int r = 0; r < nrows; ++r) {
        const std::uint8_t* src = p.row(y0 + r);
        std::uint8_t* dst = out.y.data() + static_cast<std::size_t>(y0 + r) * static_cast<std::size_t>(out.yStride);
        for (int x = 0; x < p.w; ++x) dst[x] = fullLuma(src[4 * x + 2], src[4 * x + 1], src[4 * x]);
      }
      const std::size_t at = static_cast<std::size_t>(cy) * static_cast<std::size_t>(out.cStride);
      for (int cx = 0; cx < out.cStride; ++cx) {
        const int x0 = 2 * cx;
        const int ncols = x0 + 1 < p.w ? 2 : 1;
        int bs = 0, gs = 0, rs = 0;
        for (int r = 0; r < nrows; ++r) {
          const std::uint8_t* src = p.row(y0 + r) + 4 * x0;
          for (int c = 0; c < ncols; ++c) {
            bs += src[4 * c];
            gs += src[4 * c + 1];
            rs += src[4 * c + 2];
          }
        }
        // The count is 4, 2 or 1, so a cut block averages only the pixels it covers.
        const int count = nrows * ncols;
        // Integer division truncates, so reds 10 and 11 average to 10.
        const int b = bs / count, g = gs / count, r = rs / count;
        const std::size_t i = at + static_cast<std::size_t>(cx);
        // The Cb and Cr weights each sum to zero, so grey gives 0 before clampChroma. Red 255
        // gives Cb -43 and Cr 128, which the tests expect as 85 and 255.
        out.cb[i] = kernels::clampChroma((32768 * b - 11059 * r - 21709 * g + 32768) >> 16);
        out.cr[i] = kernels::clampChroma((32768 * r - 27439 * g - 5329 * b + 32768) >> 16);
      }
    }
  });
  return out;
}

}  // namespace corvantis::view
