/*
 * Chooses the pixel loops used for scaling and NV12 conversion, and holds the plain loops that the
 * vector forms must match byte for byte. The best level is worked out once, from the vector tables
 * this build has and, on x86-64 GCC-style builds, from the CPU's AVX2 support. Two relaxed atomics
 * start at that level. current() and simdLevel() read them, and setSimd() rewrites both.
 */
#include "view/kernels.h"

#include <atomic>

namespace corvantis::view::kernels {
namespace {

void halveRowPlain(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, int outW) {
  for (int x = 0; x < outW; ++x) {
    const std::uint8_t* p = a + 8 * x;
    const std::uint8_t* q = b + 8 * x;
    std::uint8_t* o = out + 4 * x;
    // Each pixel is four bytes: channels 0–2 are averaged and the input's byte 3 is ignored. The
    // +2 rounds the mean of four, so 10, 11, 11, 11 gives (43 + 2) >> 2 = 11.
    for (int c = 0; c < 3; ++c) o[c] = static_cast<std::uint8_t>((p[c] + p[c + 4] + q[c] + q[c + 4] + 2) >> 2);
    o[3] = 255;
  }
}

// Only a, b, fy, tx and m are read here; the other parameters serve the vector forms.
void bilinearRowPlain(const std::uint8_t* a, const std::uint8_t* b, int fy, int /*n*/, const tap* tx,
                      const columnWeights* /*wx*/, int m, std::uint16_t* /*scratch*/, std::uint8_t* out) {
  const int gy = 256 - fy;
  for (int x = 0; x < m; ++x) {
    const int x0 = 4 * tx[x].i0;
    const int x1 = 4 * tx[x].i1;
    const int fx = tx[x].f;
    const int gx = 256 - fx;
    std::uint8_t* o = out + 4 * x;
    for (int c = 0; c < 3; ++c) {
      const int top = a[x0 + c] * gx + a[x1 + c] * fx;
      const int bottom = b[x0 + c] * gx + b[x1 + c] * fx;
      // The weights sum to 256 in each direction, so the product is scaled by 65536 and +32768
      // rounds it. With a = 100 and 200, fx = 64 and fy = 0, top = 32000 and (32000·256 + 32768)
      // >> 16 = 125.
      o[c] = static_cast<std::uint8_t>((top * gy + bottom * fy + 32768) >> 16);
    }
    o[3] = 255;
  }
}

void nv12PairPlain(const std::uint8_t* a, const std::uint8_t* b, int w, std::uint8_t* ya, std::uint8_t* yb,
                   std::uint8_t* uv) {
  for (int x = 0; x < w; x += 2) {
    const std::uint8_t* px[4] = {a + 4 * x, a + 4 * x + 4, b + 4 * x, b + 4 * x + 4};
    int bs = 0, gs = 0, rs = 0;
    for (const std::uint8_t* p : px) {
      bs += p[0];
      gs += p[1];
      rs += p[2];
    }
    ya[x] = lumaBT709(px[0][2], px[0][1], px[0][0]);
    ya[x + 1] = lumaBT709(px[1][2], px[1][1], px[1][0]);
    yb[x] = lumaBT709(px[2][2], px[2][1], px[2][0]);
    yb[x + 1] = lumaBT709(px[3][2], px[3][1], px[3][0]);
    // bs, gs and rs are sums of four pixels, so >> 10 divides by 4 and by 256. A grey block of 128
    // gives (0 + 512) >> 10 = 0 for both U and V, which clampChroma turns into 128.
    uv[x] = clampChroma((112 * bs - 26 * rs - 87 * gs + 512) >> 10);
    uv[x + 1] = clampChroma((112 * rs - 102 * gs - 10 * bs + 512) >> 10);
  }
}

const table kPlain{halveRowPlain, bilinearRowPlain, nv12PairPlain};

simd detectBest() {
#if defined(__x86_64__) && defined(__GNUC__)
  if (avx2Table() && __builtin_cpu_supports("avx2")) return simd::avx2;
  return sse2Table() ? simd::sse2 : simd::plain;
#else
  return sse2Table() ? simd::sse2 : simd::plain;
#endif
}

std::atomic<const table*>& inUse() {
  static std::atomic<const table*> t{&forLevel(simdBest())};
  return t;
}

std::atomic<simd>& levelInUse() {
  static std::atomic<simd> l{simdBest()};
  return l;
}

}  // namespace

const table& forLevel(simd level) {
  if (level == simd::avx2 && avx2Table()) return *avx2Table();
  // An avx2 request in a build without AVX2 loops falls back to the SSE2 loops when those exist.
  if (level != simd::plain && sse2Table()) return *sse2Table();
  return kPlain;
}

const table& current() { return *inUse().load(std::memory_order_relaxed); }

}  // namespace corvantis::view::kernels

namespace corvantis::view {

simd simdBest() {
  static const simd best = kernels::detectBest();
  return best;
}

simd simdLevel() { return kernels::levelInUse().load(std::memory_order_relaxed); }

void setSimd(simd level) {
  // Levels above simdBest() are lowered to it; the level and the table are stored separately.
  if (static_cast<int>(level) > static_cast<int>(simdBest())) level = simdBest();
  kernels::levelInUse().store(level, std::memory_order_relaxed);
  kernels::inUse().store(&kernels::forLevel(level), std::memory_order_relaxed);
}

}  // namespace corvantis::view
