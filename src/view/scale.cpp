/*
 * Scales BGRA pictures in integers. resize halves repeatedly and then makes one bilinear pass
 * built from per-axis taps, and fitInto letterboxes the result onto a canvas the caller keeps. The
 * pixel loops come from kernels::current(). rows spreads output rows over threads, with the worker
 * count held in one process-wide atomic. Each output row is written by exactly one chunk, and each
 * chunk has its own scratch, so the split does not change the bytes.
 */
#include "view/scale.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

#include "view/kernels.h"

namespace corvantis::view {
namespace {

int clampWorkers(int n) { return std::clamp(n, 1, 6); }

std::atomic<int>& workerCount() {
  // Starts at half the hardware threads, clamped to 1..6, so a hardware_concurrency of 0 still
  // gives one worker.
  static std::atomic<int> n{clampWorkers(static_cast<int>(std::thread::hardware_concurrency() / 2))};
  return n;
}

int evenAtLeast16(double side) {
  // Rounds half up, then clears bit 0 to make the side even: 42.67 becomes 43 and then 42, and 9.6
  // becomes 10 and is then raised to 16.
  int v = static_cast<int>(side + 0.5);
  v &= ~1;
  return std::max(v, 16);
}

// Copies the rows of `p` to `dst`, whose rows are `dstStride` bytes apart.
void copyRows(const bgra& p, std::uint8_t* dst, std::size_t dstStride) {
  const std::size_t bytes = static_cast<std::size_t>(p.w) * 4;
  for (int y = 0; y < p.h; ++y) std::memcpy(dst + static_cast<std::size_t>(y) * dstStride, p.row(y), bytes);
}

}  // namespace

int workers() { return workerCount().load(std::memory_order_relaxed); }

void setWorkers(int n) { workerCount().store(clampWorkers(n), std::memory_order_relaxed); }

void rows(int n, const std::function<void(int from, int to)>& work) {
  if (n <= 0) return;
  const int k = workers();
  if (n < 64 || k <= 1) {
    work(0, n);
    return;
  }
  // Ceiling division: 100 rows on 3 workers gives chunks of 34, that is 0–34, 34–68 and 68–100.
  const int chunk = (n + k - 1) / k;
  std::vector<std::jthread> tasks;
  tasks.reserve(static_cast<std::size_t>(k));
  int from = chunk;  // the first chunk runs here, after the others have started
  for (; from < n; from += chunk) {
    const int to = std::min(n, from + chunk);
    try {
      // work is captured by reference. Every jthread joins when tasks is destroyed at return, so
      // no task outlives the call.
      tasks.emplace_back([&work, from, to] { work(from, to); });
    } catch (const std::system_error&) {
      break;  // no thread to be had: the rest runs here
    }
  }
  // The calling thread runs chunk 0 while the tasks run. If a thread could not be started, the
  // next call runs every row from where the loop stopped.
  work(0, std::min(n, chunk));
  if (from < n) work(from, n);
  // The tasks are joined as `tasks` goes.
}

size fitSize(int w, int h, int maxW, int maxH) {
  if (w < 1 || h < 1) return {};
  double scale = 1;
  if (maxW > 0 && maxW < w) scale = static_cast<double>(maxW) / w;
  // The width limit is applied first. The height limit then lowers the scale only if the scaled
  // height still exceeds it. The scale never rises above 1, so only the 16-pixel floor can enlarge
  // a side.
  if (maxH > 0 && scale * h > maxH) scale = static_cast<double>(maxH) / h;
  return {evenAtLeast16(scale * w), evenAtLeast16(scale * h)};
}

std::vector<tap> taps(int n, int m) {
  std::vector<tap> t;
  if (n < 1 || m < 1) return t;
  t.resize(static_cast<std::size_t>(m));
  const std::int64_t n64 = n;
  const std::int64_t m64 = m;
  for (std::int64_t k = 0; k < m64; ++k) {
    // This is the centre of output k in input units × 256, moved back half a pixel and floored at
    // 0. For n 3, m 2 and k 0 it gives 768 / 4 − 128 = 64, so c is 0 and f is 64.
    const std::int64_t pos = std::max<std::int64_t>(0, n64 * (2 * k + 1) * 256 / (2 * m64) - 128);
    const std::int64_t c = pos >> 8;
    tap& out = t[static_cast<std::size_t>(k)];
    out.i0 = static_cast<int>(c >= n64 ? n64 - 1 : c);
    out.i1 = static_cast<int>(c + 1 >= n64 ? n64 - 1 : c + 1);
    // At the right edge both taps name the last input and the weight is 0, so nothing past n − 1
    // is read.
    out.f = c + 1 < n64 ? static_cast<int>(pos & 255) : 0;
  }
  return t;
}

bgra halve(const bgra& p) {
  // Integer division drops an odd last row or column.
  const int w = p.w / 2;
  const int h = p.h / 2;
  bgra out = bgra::make(w, h);
  if (out.empty()) return out;
  const auto& k = kernels::current();
  rows(h, [&](int from, int to) {
    for (int y = from; y < to; ++y) k.halveRow(p.row(2 * y), p.row(2 * y + 1), out.row(y), w);
  });
  return out;
}

bgra bilinear(const bgra& p, int w, int h) {
  if (p.empty()) return {};
  bgra out = bgra::make(w, h);
  if (out.empty()) return out;
  const std::vector<tap> tx = taps(p.w, w);
  const std::vector<tap> ty = taps(p.h, h);
  // Each column's weights are stored as eight (256 − f, f) pairs of 16-bit values for the row
  // kernel.
  std::vector<kernels::columnWeights> wx(tx.size());
  for (std::size_t i = 0; i < tx.size(); ++i) {
    const auto g = static_cast<std::uint16_t>(256 - tx[i].f);
    const auto f = static_cast<std::uint16_t>(tx[i].f);
    wx[i] = {{g, f, g, f, g, f, g, f}};
  }
  const auto& k = kernels::current();
  rows(h, [&](int from, int to) {
    // 4 × (n + 1) sums for the vertical pass, and slack for the widest vector store.
    std::vector<std::uint16_t> scratch(4 * (static_cast<std::size_t>(p.w) + 1) + 16);
    for (int y = from; y < to; ++y) {
      const tap& t = ty[static_cast<std::size_t>(y)];
      k.bilinearRow(p.row(t.i0), p.row(t.i1), t.f, p.w, tx.data(), wx.data(), w, scratch.data(), out.row(y));
    }
  });
  return out;
}

bgra resize(const bgra& p, int w, int h) {
  if (p.empty() || w < 1 || h < 1) return {};
  bgra cur = p;
  while (cur.w >= 2 * w && cur.h >= 2 * h) cur = halve(cur);
  // This returns cur unchanged. When no halving ran, it is p itself and shares its bytes.
  if (cur.w == w && cur.h == h) return cur;
  return bilinear(cur, w, h);
}

bgra fitInto(const bgra& p, int w, int h, std::vector<std::uint8_t>& canvas) {
  if (w < 1 || h < 1) return {};
  const size fit = fitSize(p.w, p.h, w, h);
  // fitSize can exceed the target because of its 16-pixel floor, so the content is clamped to w ×
  // h.
  const int cw = std::min(w, fit.w);
  const int ch = std::min(h, fit.h);
  if (cw == w && ch == h) return resize(p, w, h);
  const bgra content = resize(p, cw, ch);
  const std::size_t stride = static_cast<std::size_t>(w) * 4;
  const std::size_t bytes = stride * static_cast<std::size_t>(h);
  // The canvas only grows. Every byte the result spans is zeroed on each call, so bytes from an
  // earlier, larger picture cannot show in the bars.
  if (canvas.size() < bytes) canvas.resize(bytes);
  std::memset(canvas.data(), 0, bytes);
  if (!content.empty()) {
    // The centre offset rounds down: 1000 × 700 inside 1280 × 800 lands at x 140, y 50.
    const std::size_t at =
        static_cast<std::size_t>((h - content.h) / 2) * stride + static_cast<std::size_t>((w - content.w) / 2) * 4;
    copyRows(content, canvas.data() + at, stride);
  }
  // The result borrows canvas. Resizing or freeing canvas leaves this picture pointing at stale
  // memory.
  return bgra::over({canvas.data(), bytes}, w, h, static_cast<int>(stride));
}

}  // namespace corvantis::view
