// Integer picture scaling: fitting a size, letterboxing, repeated 2 × 2 averaging and one
// bilinear pass, with rows spread over a few workers. The results are the same bytes for any
// worker count and with or without the vector paths.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "view/picture.h"

namespace corvantis::view {

struct size {
  int w = 0;
  int h = 0;
  bool operator==(const size&) const = default;
};

// The size a w × h picture takes inside maxW × maxH (a maximum of 0 or less is no limit):
// only ever smaller, never larger, with even sides of at least 16; 0 × 0 when w or h is below 1.
size fitSize(int w, int h, int maxW, int maxH);

// `p` fitted into exactly w × h. When it fits with the same aspect the result is `resize`;
// otherwise the fitted picture is centred on a canvas of zero bytes (black bars), held in
// `canvas`, which the caller keeps and which is reused when big enough. The result then
// borrows `canvas`. Empty for a target below 1 × 1.
bgra fitInto(const bgra& p, int w, int h, std::vector<std::uint8_t>& canvas);

// `p` at w × h: halved while at least twice the target in both directions, then one bilinear
// pass unless the size already matches (then the result is that picture, maybe `p` itself).
bgra resize(const bgra& p, int w, int h);

// `p` at half its size (integer division): each colour is the rounded mean of a 2 × 2 block.
bgra halve(const bgra& p);

// `p` at w × h through the bilinear filter below, computed in integers.
bgra bilinear(const bgra& p, int w, int h);

// One output position of the bilinear filter along one axis: input positions i0 and i1 and
// the weight f of i1 in 1/256 units.
struct tap {
  int i0 = 0;
  int i1 = 0;
  int f = 0;
  bool operator==(const tap&) const = default;
};

// The taps for input length n and output length m (empty when either is below 1).
std::vector<tap> taps(int n, int m);

// Runs work(from, to) over the rows 0..n: split into one chunk per worker, each on a task of
// its own, when n is at least 64 and there is more than one worker; else on 0..n directly.
void rows(int n, const std::function<void(int from, int to)>& work);

// The worker count: half the logical processors, 1 to 6, fixed at start.
int workers();
// Sets the worker count (clamped to 1..6), for tests and benchmarks.
void setWorkers(int n);

// The vector instructions the pixel loops use.
enum class simd { plain, sse2, avx2 };
// The best this processor offers (sse2 on every x86-64; avx2 when the processor has it).
simd simdBest();
// The level in use; the best at start.
simd simdLevel();
// Uses `level`, or the best offered when `level` is beyond it; for tests and benchmarks.
void setSimd(simd level);

}  // namespace corvantis::view
