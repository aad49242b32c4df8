/*
 * Builds and slices BGRA pictures. make allocates packed rows held through a shared owner, over
 * wraps bytes kept by a caller once it has checked they hold every row, and sub narrows a picture
 * to a clipped rectangle that keeps the parent's stride and owner. spanBytes sets the size for all
 * of them.
 */
#include "view/picture.h"

#include <algorithm>

namespace corvantis::view {

std::size_t spanBytes(int w, int h, int stride) {
  if (w <= 0 || h <= 0) return 0;
  // Every row but the last takes a full stride and the last takes only its pixels: w 5, h 3,
  // stride 40 gives 2 × 40 + 20 = 100 bytes.
  return static_cast<std::size_t>(h - 1) * static_cast<std::size_t>(stride) + static_cast<std::size_t>(w) * 4;
}

bgra bgra::make(int w, int h) {
  if (w <= 0 || h <= 0) return {};
  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
  bgra p;
  p.owner = std::make_shared_for_overwrite<std::uint8_t[]>(n);
  p.pix = {p.owner.get(), n};
  p.w = w;
  p.h = h;
  p.stride = w * 4;
  return p;
}

bgra bgra::over(std::span<std::uint8_t> bytes, int w, int h, int stride) {
  if (w <= 0 || h <= 0 || stride < 4 * w || bytes.size() < spanBytes(w, h, stride)) return {};
  bgra p;
  p.pix = bytes.first(spanBytes(w, h, stride));
  p.w = w;
  p.h = h;
  p.stride = stride;
  return p;
}

bgra sub(const bgra& p, rect r) {
  const int left = std::max(r.left, 0);
  const int top = std::max(r.top, 0);
  const int right = std::min(r.right, p.w);
  const int bottom = std::min(r.bottom, p.h);
  // An empty clip returns here, before any offset is formed, so a rectangle lying wholly outside
  // never indexes pix.
  if (right <= left || bottom <= top) return {};
  bgra s;
  s.w = right - left;
  s.h = bottom - top;
  s.stride = p.stride;
  const std::size_t start =
      static_cast<std::size_t>(top) * static_cast<std::size_t>(p.stride) + static_cast<std::size_t>(left) * 4;
  s.pix = p.pix.subspan(start, spanBytes(s.w, s.h, s.stride));
  s.owner = p.owner;
  return s;
}

}  // namespace corvantis::view
