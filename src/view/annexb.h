// Turning an encoder's output into access units in Annex B form: 4-byte start codes, no
// access unit delimiters, and the parameter sets (SPS and PPS) in front of every key frame.
// Shared by every platform's encoder; it needs nothing but the standard library, so the
// fuzz target builds it alone (encoder.h declares without defining).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "view/encoder.h"

namespace corvantis::view {

// The NAL units of Annex B bytes, without their start codes: what follows each 00 00 01 up
// to the next start code. A zero just before a start code belongs to the start code; bytes
// before the first start code are no NAL unit, and empty units are left out. The spans point
// into `b`. The RTP packetizer splits access units with it too.
std::vector<std::span<const uint8_t>> nalUnits(std::span<const uint8_t> b);

// The output form of one encoder. An encoder writes either Annex B (start codes) or NAL units
// with 4-byte big-endian length prefixes, and keeps to it. The form is decided once, from the
// encoder's first non-empty output: a length-prefixed slice of 256 to 511 bytes begins
// 00 00 01 and would pass for Annex B if each output were judged on its own.
class annexB {
 public:
  enum class form { unknown, startCodes, lengths };

  // One access unit from the encoder's output bytes and the sample's time.
  encodedUnit finish(std::span<const uint8_t> bytes, int64_t time);

  // The latest SPS and PPS, each with a 4-byte start code. An encoder that reports its
  // parameter sets apart from its output (a changed output type) sets them here.
  std::vector<uint8_t> params;

  form decided() const { return form_; }

 private:
  form form_ = form::unknown;
};

}  // namespace corvantis::view
