// Test support: NV12 pictures made on the spot, for the encoder's tests and benchmarks. A
// moving textured scene (a smooth texture that pans, with a sharp-edged block crossing it)
// and seeded noise. Header-only, so the benchmarks can use it too.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace corvantis::testing {

class nv12Scene {
 public:
  nv12Scene(int w, int h) : w_(w), h_(h), tw_(w + 512), th_(h + 256) {
    // Textures larger than the picture, so it can pan: luma and interleaved chroma.
    luma_.resize(size_t(tw_) * size_t(th_));
    for (int y = 0; y < th_; ++y) {
      for (int x = 0; x < tw_; ++x) {
        const double v = 126 + 50 * std::sin(x / 19.0) * std::cos(y / 13.0) + 30 * std::sin((x + 2 * y) / 41.0) +
                         12 * std::sin(x * y / 900.0);
        luma_[size_t(y) * size_t(tw_) + size_t(x)] = static_cast<uint8_t>(std::lround(v));
      }
    }
    chroma_.resize(size_t(tw_) * size_t(th_ / 2));
    for (int y = 0; y < th_ / 2; ++y) {
      for (int x = 0; x < tw_ / 2; ++x) {
        const size_t at = size_t(y) * size_t(tw_) + 2 * size_t(x);
        chroma_[at] = static_cast<uint8_t>(std::lround(128 + 40 * std::sin((x + y) / 37.0)));
        chroma_[at + 1] = static_cast<uint8_t>(std::lround(128 + 40 * std::cos((x - y) / 29.0)));
      }
    }
  }

  size_t size() const { return size_t(w_) * size_t(h_) * 3 / 2; }

  // Picture `t`: the texture panned by (4t, 2t) pixels, and a block moving across it.
  void picture(int t, std::vector<uint8_t>& out) const {
    out.resize(size());
    const int ox = (4 * t) % 512 & ~1, oy = (2 * t) % 256 & ~1;
    for (int y = 0; y < h_; ++y) {
      const uint8_t* src = &luma_[size_t(y + oy) * size_t(tw_) + size_t(ox)];
      std::copy(src, src + w_, out.begin() + ptrdiff_t(y) * w_);
    }
    uint8_t* uv = out.data() + size_t(w_) * size_t(h_);
    for (int y = 0; y < h_ / 2; ++y) {
      const uint8_t* src = &chroma_[size_t(y + oy / 2) * size_t(tw_) + size_t(ox)];
      std::copy(src, src + w_, uv + size_t(y) * size_t(w_));
    }
    // A bright block, w/8 wide, moving 6 pixels a picture.
    const int bw = w_ / 8, bh = h_ / 6;
    const int bx = (6 * t) % (w_ - bw), by = h_ / 3;
    for (int y = by; y < by + bh; ++y) {
      for (int x = bx; x < bx + bw; ++x) out[size_t(y) * size_t(w_) + size_t(x)] = 220;
    }
  }

  // Seeded noise of the given spread around mid grey, over the whole picture.
  static void noise(std::mt19937& rng, int spread, std::vector<uint8_t>& out) {
    std::uniform_int_distribution<int> d(128 - spread, 128 + spread);
    for (auto& b : out) b = static_cast<uint8_t>(d(rng));
  }

 private:
  int w_, h_, tw_, th_;
  std::vector<uint8_t> luma_, chroma_;
};

}  // namespace corvantis::testing
