// Encoder output turned into Annex B access units. finish reads NAL unit lengths out of the
// bytes it walks, and keeps state from one output to the next (the output form, the parameter
// sets). The input is one encoder's outputs in turn, each behind a 2-byte big-endian size; a
// size that runs past the end takes the rest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "view/annexb.h"

namespace {

bool delimiterIn(std::span<const uint8_t> b) {
  for (size_t i = 0; i + 3 < b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && (b[i + 3] & 0x1F) == 9) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvantis::view::annexB f;
  std::span<const uint8_t> in(data, size);
  int64_t t = 0;
  while (in.size() >= 2) {
    size_t n = (size_t{in[0]} << 8) | in[1];
    in = in.subspan(2);
    if (n > in.size()) n = in.size();
    const auto out = in.subspan(0, n);
    in = in.subspan(n);
    const auto u = f.finish(out, ++t);
    if (u.pts != t) std::abort();
    // Bytes give a unit, unless all they held was access unit delimiters (after start codes,
    // or behind lengths).
    if (out.empty() && !u.au.empty()) std::abort();
    const bool lengths = f.decided() == corvantis::view::annexB::form::lengths;
    if (!out.empty() && u.au.empty() && !lengths && !delimiterIn(out)) std::abort();
    if (!f.params.empty() && (f.params.size() < 5 || f.params[0] != 0 || f.params[1] != 0 || f.params[2] != 0 ||
                              f.params[3] != 1)) {
      std::abort();
    }
  }
  return 0;
}
