// Pictures: BGRA pixels with a width, a height and a stride, and sub-pictures that share bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace corvantis::view {

// A rectangle of pixels: columns left..right-1, rows top..bottom-1.
struct rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;

  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool empty() const { return right <= left || bottom <= top; }
  bool operator==(const rect&) const = default;
};

// A picture: 4 bytes per pixel in blue, green, red, alpha order; row y starts at pix[y * stride].
// `pix` runs from the top-left pixel to the last pixel of the bottom row, so a stride of more
// than 4 × w (a sub-picture, or padded rows) needs no bytes after the bottom row's pixels.
// Pictures made by this area own their bytes through `owner`; a picture over bytes kept by
// someone else (a capture buffer, a canvas) leaves it empty, and the bytes must outlive it.
struct bgra {
  std::span<std::uint8_t> pix;
  int w = 0;
  int h = 0;
  int stride = 0;
  std::shared_ptr<std::uint8_t[]> owner;

  bool empty() const { return w <= 0 || h <= 0; }
  std::uint8_t* row(int y) const { return pix.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride); }

  // A tightly packed picture (stride 4 × w) of new bytes, left as they come; 0 × 0 for sizes below 1.
  static bgra make(int w, int h);
  // A picture over bytes someone else keeps; empty when `bytes` cannot hold the rows described
  // or the stride is below 4 × w.
  static bgra over(std::span<std::uint8_t> bytes, int w, int h, int stride);
};

// The bytes a picture of this size and stride spans (none for an empty one).
std::size_t spanBytes(int w, int h, int stride);

// The part of `p` inside `r`, sharing its bytes and keeping its stride; clipped to the picture.
// An empty intersection gives an empty picture.
bgra sub(const bgra& p, rect r);

}  // namespace corvantis::view
