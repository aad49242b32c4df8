// The vector loops on x86-64: SSE2 (always there) and AVX2 (used only when the processor has it).
//
// Bilinear rows run in two passes. The vertical pass weighs the two input rows into 16-bit sums
// (at most 255 × 256, so they fit), stored with the top bit flipped so that they read as signed
// values 32768 below the sums. The horizontal pass multiplies neighbouring sums by their column
// weights with one multiply-add, adds the 32768 × 256 taken off back with the rounding term, and
// shifts once: the same sum the formula rounds, so the same bytes.
#include "view/kernels.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>

#define CORVANTIS_VIEW_X86 1
#if defined(__GNUC__)
#define CORVANTIS_VIEW_AVX2 1
#define CORVANTIS_TARGET_AVX2 __attribute__((target("avx2")))
#endif
#endif

namespace corvantis::view::kernels {

#if defined(CORVANTIS_VIEW_X86)
namespace {

constexpr int kBias = 0x8000;                      // flips a 16-bit sum into signed range
constexpr int kRound = (1 << 23) + (1 << 15);      // 32768 × 256 back, plus the rounding term

// Pixels from x on, for the vector loops' leftovers: the same formulas as the plain loops.
void halveTail(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, int x, int outW) {
  forLevel(simd::plain).halveRow(a + 8 * x, b + 8 * x, out + 4 * x, outW - x);
}

void horizontalTail(const std::uint16_t* scratch, const tap* tx, int x, int m, std::uint8_t* out) {
  for (; x < m; ++x) {
    const std::uint16_t* v = scratch + 4 * tx[x].i0;
    const int fx = tx[x].f;
    const int gx = 256 - fx;
    std::uint8_t* o = out + 4 * x;
    for (int c = 0; c < 3; ++c) {
      const int v0 = v[c] ^ kBias;
      const int v1 = v[c + 4] ^ kBias;
      o[c] = static_cast<std::uint8_t>((v0 * gx + v1 * fx + 32768) >> 16);
    }
    o[3] = 255;
  }
}

void verticalTail(const std::uint8_t* a, const std::uint8_t* b, int fy, int from, int n4, std::uint16_t* scratch) {
  for (int i = from; i < n4; ++i) scratch[i] = static_cast<std::uint16_t>((a[i] * (256 - fy) + b[i] * fy) ^ kBias);
  for (int i = n4; i < n4 + 4; ++i) scratch[i] = kBias;  // the pixel past the end: weight 0 reads it
}

void nv12Tail(const std::uint8_t* a, const std::uint8_t* b, int x, int w, std::uint8_t* ya, std::uint8_t* yb,
              std::uint8_t* uv) {
  forLevel(simd::plain).nv12Pair(a + 4 * x, b + 4 * x, w - x, ya + x, yb + x, uv + x);
}

// ---- SSE2 ----

void halveRowSse2(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, int outW) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i two = _mm_set1_epi16(2);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  int x = 0;
  for (; x + 4 <= outW; x += 4) {
    __m128i half[2];
    for (int k = 0; k < 2; ++k) {
      const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 8 * x + 16 * k));
      const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 8 * x + 16 * k));
      const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(p, zero), _mm_unpacklo_epi8(q, zero));
      const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(p, zero), _mm_unpackhi_epi8(q, zero));
      const __m128i s = _mm_add_epi16(_mm_unpacklo_epi64(lo, hi), _mm_unpackhi_epi64(lo, hi));
      half[k] = _mm_srli_epi16(_mm_add_epi16(s, two), 2);
    }
    const __m128i r = _mm_or_si128(_mm_packus_epi16(half[0], half[1]), alpha);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x), r);
  }
  halveTail(a, b, out, x, outW);
}

void bilinearRowSse2(const std::uint8_t* a, const std::uint8_t* b, int fy, int n, const tap* tx,
                     const columnWeights* wx, int m, std::uint16_t* scratch, std::uint8_t* out) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i wa = _mm_set1_epi16(static_cast<short>(256 - fy));
  const __m128i wb = _mm_set1_epi16(static_cast<short>(fy));
  const __m128i bias = _mm_set1_epi16(static_cast<short>(kBias));
  const int n4 = 4 * n;
  int i = 0;
  for (; i + 16 <= n4; i += 16) {
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    const __m128i lo = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(p, zero), wa),
                                     _mm_mullo_epi16(_mm_unpacklo_epi8(q, zero), wb));
    const __m128i hi = _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(p, zero), wa),
                                     _mm_mullo_epi16(_mm_unpackhi_epi8(q, zero), wb));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(scratch + i), _mm_xor_si128(lo, bias));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(scratch + i + 8), _mm_xor_si128(hi, bias));
  }
  verticalTail(a, b, fy, i, n4, scratch);

  const __m128i round = _mm_set1_epi32(kRound);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  int x = 0;
  for (; x + 4 <= m; x += 4) {
    __m128i s[4];
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(scratch + 4 * tx[x + k].i0));
      const __m128i pairs = _mm_unpacklo_epi16(v, _mm_srli_si128(v, 8));
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wx + x + k));
      s[k] = _mm_srli_epi32(_mm_add_epi32(_mm_madd_epi16(pairs, w), round), 16);
    }
    const __m128i r = _mm_packus_epi16(_mm_packs_epi32(s[0], s[1]), _mm_packs_epi32(s[2], s[3]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x), _mm_or_si128(r, alpha));
  }
  horizontalTail(scratch, tx, x, m, out);
}

// Luma of four pixels as 32-bit values (without the +16).
inline __m128i luma4(__m128i px, __m128i mask, __m128i wbr, __m128i wga, __m128i round) {
  const __m128i br = _mm_and_si128(px, mask);
  const __m128i ga = _mm_srli_epi16(px, 8);
  return _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(br, wbr), _mm_madd_epi16(ga, wga)), round), 8);
}

void nv12PairSse2(const std::uint8_t* a, const std::uint8_t* b, int w, std::uint8_t* ya, std::uint8_t* yb,
                  std::uint8_t* uv) {
  const __m128i mask = _mm_set1_epi32(0x00FF00FF);
  const __m128i wbr = _mm_set_epi16(47, 16, 47, 16, 47, 16, 47, 16);  // B, R of each pixel
  const __m128i wga = _mm_set_epi16(0, 157, 0, 157, 0, 157, 0, 157);  // G, A
  const __m128i round = _mm_set1_epi32(128);
  const __m128i sixteen = _mm_set1_epi16(16);
  const __m128i ubr = _mm_set_epi16(-26, 112, -26, 112, -26, 112, -26, 112);
  const __m128i uga = _mm_set_epi16(0, -87, 0, -87, 0, -87, 0, -87);
  const __m128i vbr = _mm_set_epi16(112, -10, 112, -10, 112, -10, 112, -10);
  const __m128i vga = _mm_set_epi16(0, -102, 0, -102, 0, -102, 0, -102);
  const __m128i c512 = _mm_set1_epi32(512);
  const __m128i low = _mm_set_epi32(0, -1, 0, -1);
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  int x = 0;
  for (; x + 8 <= w; x += 8) {
    const __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 4 * x));
    const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 4 * x + 16));
    const __m128i q0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 4 * x));
    const __m128i q1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 4 * x + 16));
    const __m128i la =
        _mm_add_epi16(_mm_packs_epi32(luma4(p0, mask, wbr, wga, round), luma4(p1, mask, wbr, wga, round)), sixteen);
    const __m128i lb =
        _mm_add_epi16(_mm_packs_epi32(luma4(q0, mask, wbr, wga, round), luma4(q1, mask, wbr, wga, round)), sixteen);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(ya + x), _mm_packus_epi16(la, la));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(yb + x), _mm_packus_epi16(lb, lb));

    __m128i t[2];
    const __m128i ps[2][2] = {{p0, q0}, {p1, q1}};
    for (int k = 0; k < 2; ++k) {
      // Column sums of B, R and of G (A rides along unused) in 16 bits, then pairs of columns:
      // lanes 0 and 2 hold the sums of two 2 × 2 blocks.
      __m128i br = _mm_add_epi16(_mm_and_si128(ps[k][0], mask), _mm_and_si128(ps[k][1], mask));
      __m128i ga = _mm_add_epi16(_mm_srli_epi16(ps[k][0], 8), _mm_srli_epi16(ps[k][1], 8));
      br = _mm_add_epi16(br, _mm_srli_epi64(br, 32));
      ga = _mm_add_epi16(ga, _mm_srli_epi64(ga, 32));
      const __m128i u =
          _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(br, ubr), _mm_madd_epi16(ga, uga)), c512), 10);
      const __m128i v =
          _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(br, vbr), _mm_madd_epi16(ga, vga)), c512), 10);
      t[k] = _mm_or_si128(_mm_and_si128(u, low), _mm_slli_epi64(v, 32));  // u0 v0 u1 v1
    }
    // Saturating to 8 signed bits is the clamp to -128..127; flipping the top bit adds 128.
    const __m128i c = _mm_packs_epi32(t[0], t[1]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(uv + x), _mm_xor_si128(_mm_packs_epi16(c, c), flip));
  }
  nv12Tail(a, b, x, w, ya, yb, uv);
}

#if defined(CORVANTIS_VIEW_AVX2)
// ---- AVX2 ----

CORVANTIS_TARGET_AVX2 void bilinearRowAvx2(const std::uint8_t* a, const std::uint8_t* b, int fy, int n,
                                           const tap* tx, const columnWeights* wx, int m, std::uint16_t* scratch,
                                           std::uint8_t* out) {
  const __m256i wa = _mm256_set1_epi16(static_cast<short>(256 - fy));
  const __m256i wb = _mm256_set1_epi16(static_cast<short>(fy));
  const __m256i bias = _mm256_set1_epi16(static_cast<short>(kBias));
  const int n4 = 4 * n;
  int i = 0;
  for (; i + 16 <= n4; i += 16) {
    const __m256i p = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
    const __m256i q = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
    const __m256i s = _mm256_add_epi16(_mm256_mullo_epi16(p, wa), _mm256_mullo_epi16(q, wb));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(scratch + i), _mm256_xor_si256(s, bias));
  }
  verticalTail(a, b, fy, i, n4, scratch);

  const __m256i pairUp = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,
                                          0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  const __m256i round = _mm256_set1_epi32(kRound);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  int x = 0;
  for (; x + 8 <= m; x += 8) {
    __m256i s[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(scratch + 4 * tx[x + 2 * k].i0));
      const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(scratch + 4 * tx[x + 2 * k + 1].i0));
      const __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(v0), v1, 1);
      const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wx + x + 2 * k));
      const __m256i sum = _mm256_madd_epi16(_mm256_shuffle_epi8(v, pairUp), w);
      s[k] = _mm256_srli_epi32(_mm256_add_epi32(sum, round), 16);
    }
    // Lanes hold pixels (x, x + 2, x + 4, x + 6) and (x + 1, x + 3, ...) after packing;
    // interleave them back.
    const __m256i packed = _mm256_packus_epi16(_mm256_packs_epi32(s[0], s[1]), _mm256_packs_epi32(s[2], s[3]));
    const __m256i r = _mm256_permutevar8x32_epi32(packed, order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x), _mm256_or_si256(r, alpha));
  }
  horizontalTail(scratch, tx, x, m, out);
}

// Luma of eight pixels as 32-bit values (without the +16), from their blue-red and green-alpha halves.
CORVANTIS_TARGET_AVX2 inline __m256i luma8(__m256i br, __m256i ga, __m256i wbr, __m256i wga, __m256i round) {
  return _mm256_srli_epi32(
      _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(br, wbr), _mm256_madd_epi16(ga, wga)), round), 8);
}

// Sixteen luma bytes in pixel order from two vectors of eight 32-bit ones.
CORVANTIS_TARGET_AVX2 inline __m128i lumaBytes(__m256i l0, __m256i l1, __m256i sixteen) {
  const __m256i p = _mm256_add_epi16(_mm256_permute4x64_epi64(_mm256_packs_epi32(l0, l1), 0xD8), sixteen);
  const __m256i q = _mm256_packus_epi16(p, p);
  return _mm_unpacklo_epi64(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
}

// Sums of 2 × 2 blocks from column sums of sixteen pixels (c0: pixels 0-7, c1: 8-15), each
// 32-bit value two 16-bit sums: blocks in the order (0 4 1 5 | 2 6 3 7).
CORVANTIS_TARGET_AVX2 inline __m256i blockSums(__m256i c0, __m256i c1) {
  return _mm256_blend_epi32(_mm256_add_epi16(c0, _mm256_srli_epi64(c0, 32)),
                            _mm256_add_epi16(c1, _mm256_slli_epi64(c1, 32)), 0xAA);
}

CORVANTIS_TARGET_AVX2 void nv12PairAvx2(const std::uint8_t* a, const std::uint8_t* b, int w, std::uint8_t* ya,
                                        std::uint8_t* yb, std::uint8_t* uv) {
  const __m256i mask = _mm256_set1_epi32(0x00FF00FF);
  const __m256i wbr = _mm256_set1_epi32(16 | (47 << 16));
  const __m256i wga = _mm256_set1_epi32(157);
  const __m256i round = _mm256_set1_epi32(128);
  const __m256i sixteen = _mm256_set1_epi16(16);
  const __m256i ubr = _mm256_set1_epi32(static_cast<int>((112 & 0xFFFF) | (static_cast<unsigned>(-26) << 16)));
  const __m256i uga = _mm256_set1_epi32(static_cast<int>(static_cast<unsigned>(-87) & 0xFFFF));
  const __m256i vbr = _mm256_set1_epi32(static_cast<int>((static_cast<unsigned>(-10) & 0xFFFF) | (112u << 16)));
  const __m256i vga = _mm256_set1_epi32(static_cast<int>(static_cast<unsigned>(-102) & 0xFFFF));
  const __m256i c512 = _mm256_set1_epi32(512);
  // Bytes (U0 U4 U1 U5 V0 V4 V1 V5) of each lane to (U0 V0 U1 V1 U4 V4 U5 V5).
  const __m256i toPairs = _mm256_setr_epi8(0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15,
                                           0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15);
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  int x = 0;
  for (; x + 16 <= w; x += 16) {
    const __m256i p0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 4 * x));
    const __m256i p1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 4 * x + 32));
    const __m256i q0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 4 * x));
    const __m256i q1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 4 * x + 32));
    const __m256i brp0 = _mm256_and_si256(p0, mask), gap0 = _mm256_srli_epi16(p0, 8);
    const __m256i brp1 = _mm256_and_si256(p1, mask), gap1 = _mm256_srli_epi16(p1, 8);
    const __m256i brq0 = _mm256_and_si256(q0, mask), gaq0 = _mm256_srli_epi16(q0, 8);
    const __m256i brq1 = _mm256_and_si256(q1, mask), gaq1 = _mm256_srli_epi16(q1, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ya + x),
                     lumaBytes(luma8(brp0, gap0, wbr, wga, round), luma8(brp1, gap1, wbr, wga, round), sixteen));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(yb + x),
                     lumaBytes(luma8(brq0, gaq0, wbr, wga, round), luma8(brq1, gaq1, wbr, wga, round), sixteen));

    const __m256i br = blockSums(_mm256_add_epi16(brp0, brq0), _mm256_add_epi16(brp1, brq1));
    const __m256i ga = blockSums(_mm256_add_epi16(gap0, gaq0), _mm256_add_epi16(gap1, gaq1));
    const __m256i u = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(br, ubr), _mm256_madd_epi16(ga, uga)), c512), 10);
    const __m256i v = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(br, vbr), _mm256_madd_epi16(ga, vga)), c512), 10);
    // Saturating to 8 signed bits is the clamp to -128..127; flipping the top bit adds 128.
    const __m256i c = _mm256_packs_epi32(u, v);
    const __m256i d = _mm256_shuffle_epi8(_mm256_packs_epi16(c, c), toPairs);
    const __m128i r = _mm_unpacklo_epi32(_mm256_castsi256_si128(d), _mm256_extracti128_si256(d, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + x), _mm_xor_si128(r, flip));
  }
  nv12Tail(a, b, x, w, ya, yb, uv);
}

const table kAvx2{halveRowSse2, bilinearRowAvx2, nv12PairAvx2};
#endif

const table kSse2{halveRowSse2, bilinearRowSse2, nv12PairSse2};

}  // namespace

const table* sse2Table() { return &kSse2; }
#if defined(CORVANTIS_VIEW_AVX2)
const table* avx2Table() { return &kAvx2; }
#else
const table* avx2Table() { return nullptr; }
#endif

#else
const table* sse2Table() { return nullptr; }
const table* avx2Table() { return nullptr; }
#endif

}  // namespace corvantis::view::kernels
