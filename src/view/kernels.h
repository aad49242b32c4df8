// The pixel loops behind scaling and conversion, one row (or pair of rows) at a time, in a
// plain form and in vector forms that give the same bytes. Internal to this area.
#pragma once

#include <cstdint>

#include "view/scale.h"

namespace corvantis::view::kernels {

// Weights of one output column for the vector paths: (256 - f, f) repeated four times.
struct columnWeights {
  std::uint16_t w[8];
};

struct table {
  // out[x] (outW pixels) = rounded mean of the 2 × 2 block at 2x of rows a and b; alpha 255.
  void (*halveRow)(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, int outW);
  // One bilinear output row of m pixels from input rows a (weight 256 - fy) and b (weight fy),
  // n pixels wide. `scratch` holds at least 4 × (n + 1) 16-bit values (plus 32 bytes of slack);
  // `tx` and `wx` describe the m output columns.
  void (*bilinearRow)(const std::uint8_t* a, const std::uint8_t* b, int fy, int n, const tap* tx,
                      const columnWeights* wx, int m, std::uint16_t* scratch, std::uint8_t* out);
  // NV12 of a pair of rows a and b, w (even) pixels wide: w luma bytes each into ya and yb, and
  // w interleaved U, V bytes into uv.
  void (*nv12Pair)(const std::uint8_t* a, const std::uint8_t* b, int w, std::uint8_t* ya,
                   std::uint8_t* yb, std::uint8_t* uv);
};

// The loops for the simd level in use.
const table& current();
// The loops of one level (a level this build has no loops for gives the plain ones).
const table& forLevel(simd level);

// The vector loops, where this build has them (null otherwise).
const table* sse2Table();
const table* avx2Table();

// Shared by every form: the arithmetic of one pixel, exactly as the formulas give it.
inline std::uint8_t lumaBT709(int r, int g, int b) {
  return static_cast<std::uint8_t>(((47 * r + 157 * g + 16 * b + 128) >> 8) + 16);
}
inline std::uint8_t clampChroma(int v) { return static_cast<std::uint8_t>(v < -128 ? 0 : v > 127 ? 255 : v + 128); }

}  // namespace corvantis::view::kernels
