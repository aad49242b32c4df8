// Colour conversion of BGRA pictures: NV12 (BT.709, limited range) for the video encoder and
// 4:2:0 YCbCr (full range) for JPEG, in integer arithmetic.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "view/picture.h"

namespace corvantis::view {

// Fills `out` with the NV12 picture of `p`: w × h luma bytes, then h / 2 rows of w bytes of
// interleaved U and V, one pair per 2 × 2 block. Refuses an empty picture, an odd width or
// height, and an output of fewer than w × h × 3 / 2 bytes; writes nothing past that size.
base::Status toNV12(const bgra& p, std::span<std::uint8_t> out);

// A 4:2:0 YCbCr picture: w × h luma samples and one Cb and one Cr sample per 2 × 2 block
// (the last column and row of blocks may be cut by an odd size).
struct ycbcr {
  int w = 0;
  int h = 0;
  int yStride = 0;  // w
  int cStride = 0;  // (w + 1) / 2; there are (h + 1) / 2 chroma rows
  std::vector<std::uint8_t> y;
  std::vector<std::uint8_t> cb;
  std::vector<std::uint8_t> cr;
};

// The full-range YCbCr of `p`, for the JPEG encoder; any size (empty for an empty picture).
ycbcr toYCbCr(const bgra& p);

}  // namespace corvantis::view
