/*
 * Tests the annexB finisher, which turns each raw encoder output and its pts into an encodedUnit.
 * A table of cases feeds a run of outputs into one fresh annexB and checks only the last unit's
 * bytes, key frame flag and pts, plus the parameter sets held in `params` afterwards. The cases
 * expect 4-byte length prefixes rewritten as 4-byte start codes and delimiters dropped. They
 * expect kept SPS and PPS put in front of a later IDR that lacks them, and the stream's form
 * settled by the first non-empty output. A second test checks that an empty output settles
 * nothing.
 */
#include "view/annexb.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace corvantis::view {
namespace {

using bytes = std::vector<uint8_t>;

// Joins the parts in order; an empty list gives an empty vector.
bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// sc4 and sc3 put a 4- or 3-byte start code in front; len4 puts a 4-byte big-endian length in
// front, e.g. 5 bytes become 00 00 00 05 then the NAL unit.
bytes sc4(const bytes& nal) { return cat({{0, 0, 0, 1}, nal}); }
bytes sc3(const bytes& nal) { return cat({{0, 0, 1}, nal}); }
bytes len4(const bytes& nal) {
  const auto n = nal.size();
  return cat({{uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}, nal});
}

// The low 5 bits of each first byte give the H.264 NAL type: 0x67 is 7 (SPS), 0x68 is 8 (PPS),
// 0x65 is 5 (IDR), 0x41 is 1 (non-IDR slice), 0x09 is 9 (delimiter), 0x06 is 6 (SEI).
const bytes kSPS = {0x67, 0x64, 0x00, 0x1f, 0xac};
const bytes kPPS = {0x68, 0xee, 0x3c, 0xb0};
const bytes kIDR = {0x65, 0x88, 0x84, 0x00, 0x33, 0x10};
const bytes kP = {0x41, 0x9a, 0x02, 0x17};
const bytes kAUD = {0x09, 0xf0};
const bytes kSEI = {0x06, 0x05, 0x01, 0x80};

// A P slice of `n` bytes that holds no start code.
bytes slice(size_t n) {
  // The filler byte is non-zero, so no 00 00 01 can appear inside the slice, whatever its length.
  bytes s(n, 0x5a);
  s[0] = 0x41;
  return s;
}

struct finishCase {
  std::string name;
  std::vector<bytes> outputs;  // the encoder's outputs in turn; the last one is checked
  bytes au;                    // the last unit
  // Whether the last unit is expected to be marked as a key frame.
  bool keyframe;
  bytes params;  // kept after the last output
};

TEST(AnnexB, FinishTable) {
  // Kept parameter sets are expected in 4-byte start-code form, even where the input used 3-byte
  // codes or lengths.
  const bytes spsPps = cat({sc4(kSPS), sc4(kPPS)});
  // In the case with two zeros before a start code, the first zero is expected to stay with the
  // SPS, so the kept SPS ends in a 0 byte.
  const std::vector<finishCase> cases = {
      {"annex B as it is", {cat({sc4(kSPS), sc4(kPPS), sc4(kIDR)})}, cat({sc4(kSPS), sc4(kPPS), sc4(kIDR)}), true,
       spsPps},
      {"4-byte lengths get start codes", {cat({len4(kSPS), len4(kPPS), len4(kIDR)})},
       cat({sc4(kSPS), sc4(kPPS), sc4(kIDR)}), true, spsPps},
      {"lengths of a later picture", {cat({len4(kSPS), len4(kPPS), len4(kIDR)}), cat({len4(kSEI), len4(kP)})},
       cat({sc4(kSEI), sc4(kP)}), false, spsPps},
      {"delimiters are taken out", {cat({sc4(kAUD), sc4(kSPS), sc4(kPPS), sc3(kIDR)})}, cat({sc4(kSPS), sc4(kPPS), sc4(kIDR)}),
       true, spsPps},
      {"an output of delimiters only gives no bytes", {cat({sc4(kAUD), sc3(kAUD)})}, {}, false, {}},
      {"a delimiter in a picture without parameter sets", {cat({sc4(kAUD), sc3(kP)})}, sc4(kP), false, {}},
      {"delimiters in length-prefixed output", {cat({len4(kAUD), len4(kSPS), len4(kPPS), len4(kIDR)})},
       cat({sc4(kSPS), sc4(kPPS), sc4(kIDR)}), true, spsPps},
      {"parameter sets only in the first key frame: a later P picture",
       {cat({sc4(kSPS), sc4(kPPS), sc4(kIDR)}), sc4(kP)}, sc4(kP), false, spsPps},
      {"parameter sets only in the first key frame: a later key frame gets them",
       {cat({sc4(kSPS), sc4(kPPS), sc4(kIDR)}), sc4(kP), sc4(kIDR)}, cat({sc4(kSPS), sc4(kPPS), sc4(kIDR)}), true,
       spsPps},
      {"a key frame before any parameter sets stays as it is", {sc4(kIDR)}, sc4(kIDR), true, {}},
      {"new parameter sets replace the kept ones",
       {cat({sc4(kSPS), sc4(kPPS), sc4(kIDR)}), cat({sc4({0x67, 0x4d}), sc4({0x68, 0x01}), sc4(kIDR)}), sc4(kIDR)},
       cat({sc4({0x67, 0x4d}), sc4({0x68, 0x01}), sc4(kIDR)}), true, cat({sc4({0x67, 0x4d}), sc4({0x68, 0x01})})},
      {"a broken first length leaves the bytes", {cat({{0, 0, 0, 0x40}, kIDR})}, cat({{0, 0, 0, 0x40}, kIDR}), false,
       {}},
      {"a first length of 0 leaves the bytes", {cat({{0, 0, 0, 0}, kIDR})}, cat({{0, 0, 0, 0}, kIDR}), false, {}},
      {"a broken later length ends the unit", {cat({len4(kSPS), len4(kPPS), len4(kIDR), {0, 0, 0, 0x63, 0x41, 0x9a}})},
       cat({sc4(kSPS), sc4(kPPS), sc4(kIDR)}), true, spsPps},
      {"fewer than 4 bytes left end the unit", {cat({len4(kP), {0, 0, 1}})}, sc4(kP), false, {}},
      {"3-byte start codes", {cat({sc3(kSPS), sc3(kPPS), sc3(kIDR)})}, cat({sc3(kSPS), sc3(kPPS), sc3(kIDR)}), true,
       spsPps},
      {"a zero just before a start code belongs to it", {cat({sc3(kSPS), {0}, sc3(kPPS), sc3(kIDR)})},
       cat({sc3(kSPS), sc4(kPPS), sc3(kIDR)}), true, spsPps},
      {"a second zero before a start code stays with the unit", {cat({sc3(kSPS), {0, 0}, sc3(kPPS), sc4(kIDR)})},
       cat({sc3(kSPS), {0, 0}, sc3(kPPS), sc4(kIDR)}), true, cat({sc4(cat({kSPS, {0}})), sc4(kPPS)})},
      // A length from 256 to 511 begins 00 00 01: judged on its own, this slice would pass
      // for Annex B and come out corrupt.
      {"a length-prefixed slice of 300 bytes", {cat({len4(kSPS), len4(kPPS), len4(kIDR)}), len4(slice(300))},
       sc4(slice(300)), false, spsPps},
      {"the form is decided by the first non-empty output", {{}, cat({len4(kSPS), len4(kPPS), len4(kIDR)}), len4(slice(300))},
       sc4(slice(300)), false, spsPps},
      {"an Annex B encoder stays Annex B", {sc4(kP), cat({{0, 0, 0, 4}, kP})}, cat({{0, 0, 0, 4}, kP}), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One annexB serves every output of a case, so the form it settles on and the parameter sets
    // it keeps carry from one output to the next.
    annexB f;
    encodedUnit u;
    int64_t t = 0;
    // Each output gets a pts 333,333 above the one before, so `t` ends as the last output's pts,
    // which the check below expects back unchanged.
    for (const auto& out : c.outputs) u = f.finish(out, t += 333'333);
    EXPECT_EQ(u.au, c.au);
    EXPECT_EQ(u.keyframe, c.keyframe);
    EXPECT_EQ(u.pts, t);
    EXPECT_EQ(f.params, c.params);
  }
}

TEST(AnnexB, EmptyOutputGivesAnEmptyUnitAndDecidesNothing) {
  annexB f;
  // An empty output still gives a unit, carrying the pts given with it.
  const auto u = f.finish({}, 7);
  EXPECT_TRUE(u.au.empty());
  EXPECT_FALSE(u.keyframe);
  EXPECT_EQ(u.pts, 7);
  // Nothing is settled yet, so a later first real output still decides the form.
  EXPECT_EQ(f.decided(), annexB::form::unknown);
}

}  // namespace
}  // namespace corvantis::view
