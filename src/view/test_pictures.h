// Seeded pictures and comparisons for the tests and benchmarks of picture scaling and
// conversion. Header only: nothing in the program uses it.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include <string>

#include "view/picture.h"
#include "view/scale.h"

namespace corvantis::view::testpics {

// A smooth picture: a few slow waves per colour with seeded phases and directions, so that
// filters that differ only in how they weigh neighbours agree closely. Alpha 255.
inline bgra smooth(int w, int h, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> phase(0, 6.283185307179586);
  std::uniform_real_distribution<double> freq(0.5, 2.5);
  struct wave {
    double fx, fy, ph;
  };
  wave waves[3][2];
  for (auto& c : waves)
    for (auto& v : c) v = {freq(rng) / w, freq(rng) / h, phase(rng)};
  bgra p = bgra::make(w, h);
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = p.row(y);
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        double v = 0;
        for (const wave& s : waves[c]) v += std::sin(6.283185307179586 * (s.fx * x + s.fy * y) + s.ph);
        row[4 * x + c] = static_cast<std::uint8_t>(std::lround(127.5 + 60 * v));
      }
      row[4 * x + 3] = 255;
    }
  }
  return p;
}

// Seeded noise in every byte, alpha included (the converters must ignore it).
inline bgra noise(int w, int h, std::uint32_t seed) {
  std::mt19937 rng(seed);
  bgra p = bgra::make(w, h);
  for (std::uint8_t& b : p.pix) b = static_cast<std::uint8_t>(rng() >> 24);
  return p;
}

// One colour everywhere.
inline bgra flat(int w, int h, std::uint8_t b, std::uint8_t g, std::uint8_t r, std::uint8_t a = 255) {
  bgra p = bgra::make(w, h);
  for (std::size_t i = 0; i < p.pix.size(); i += 4) {
    p.pix[i] = b;
    p.pix[i + 1] = g;
    p.pix[i + 2] = r;
    p.pix[i + 3] = a;
  }
  return p;
}

// A copy of `p` in the middle of a bigger picture whose other bytes are `fill`, returned as the
// sub-picture (so its rows are padded on both sides).
inline bgra padded(const bgra& p, int padPixels, std::uint8_t fill = 0xA5) {
  bgra big = bgra::make(p.w + 2 * padPixels, p.h + 2);
  std::memset(big.pix.data(), fill, big.pix.size());
  bgra s = sub(big, {padPixels, 1, padPixels + p.w, 1 + p.h});
  for (int y = 0; y < p.h; ++y) std::memcpy(s.row(y), p.row(y), static_cast<std::size_t>(p.w) * 4);
  return s;
}

// The pixels of `p` without row padding.
inline std::vector<std::uint8_t> tight(const bgra& p) {
  std::vector<std::uint8_t> out;
  if (p.empty()) return out;
  out.reserve(static_cast<std::size_t>(p.w) * static_cast<std::size_t>(p.h) * 4);
  for (int y = 0; y < p.h; ++y) out.insert(out.end(), p.row(y), p.row(y) + 4 * p.w);
  return out;
}

// Peak signal-to-noise ratio in dB of two byte sequences of one length (infinity when equal).
inline double psnr(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double se = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    se += d * d;
  }
  if (se == 0) return INFINITY;
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / se);
}

// Puts the worker count and the vector level back when a test is done changing them.
class ScaleSettings {
 public:
  ScaleSettings() : workers_(workers()), level_(simdLevel()) {}
  ~ScaleSettings() {
    setWorkers(workers_);
    setSimd(level_);
  }
  ScaleSettings(const ScaleSettings&) = delete;
  ScaleSettings& operator=(const ScaleSettings&) = delete;

 private:
  int workers_;
  simd level_;
};

// Every vector level this processor can run, plain first.
inline std::vector<simd> levels() {
  std::vector<simd> out{simd::plain};
  if (simdBest() != simd::plain) out.push_back(simd::sse2);
  if (simdBest() == simd::avx2) out.push_back(simd::avx2);
  return out;
}

inline std::string levelName(simd l) { return l == simd::plain ? "plain" : l == simd::sse2 ? "sse2" : "avx2"; }

}  // namespace corvantis::view::testpics
