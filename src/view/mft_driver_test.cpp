/*
 * Checks the driver's rules against a scripted transform and a clock that moves only when waited
 * on, so the asynchronous timeouts run without real time. The scripted transform answers each call
 * from queues that the test fills (input codes, outputs, timed events) and counts what it is
 * asked. onInput lets an accepted input schedule an output event relative to the fake time.
 * Table-driven tests build a fresh clock, transform and driver for each case and compare the
 * units, the error message and the call counts.
 */
#include "view/mft_driver.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace corvantis::view {
namespace {

using namespace std::chrono_literals;
using mft::hresult;

constexpr hresult kFail = 0x80004005;  // a failure that means nothing in particular
// How far past a moment the driver may look last: one poll.
constexpr auto kOutputPollSlack = mft::kOutputPoll;

// A clock that moves only when waited on.
class fakeClock final : public mft::clock {
 public:
  // Time moves only by the driver's own waits, so its reading at the end is the sum of the polls
  // the driver made.
  std::chrono::microseconds now() override { return now_; }
  void wait(std::chrono::microseconds d) override { now_ += d; }
  std::chrono::microseconds now_{0};
};

// One NAL unit with a 4-byte start code: its header byte, then a tag that tells units apart.
std::vector<uint8_t> nal(uint8_t header, uint8_t tag) { return {0, 0, 0, 1, header, tag, 0x80}; }
// In H.264, header bytes 0x65 and 0x41 give an IDR slice and a non-IDR slice; 0x67 and 0x68 below
// are SPS and PPS, and 0x09 is an access unit delimiter.
std::vector<uint8_t> idr(uint8_t tag) { return nal(0x65, tag); }
std::vector<uint8_t> slice(uint8_t tag) { return nal(0x41, tag); }
// SPS then PPS, the sets the finisher puts in front of key frames.
std::vector<uint8_t> params() {
  auto p = nal(0x67, 0x42);
  auto pps = nal(0x68, 0xCE);
  p.insert(p.end(), pps.begin(), pps.end());
  return p;
}
// Takes `a` by value, so it appends to its own copy and leaves the caller's vector unchanged.
std::vector<uint8_t> join(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A transform that answers from a script and records what it was asked.
class scripted final : public mft::transform {
 public:
  explicit scripted(fakeClock& c) : clock_(c) {}

  struct output {
    hresult hr = mft::kOk;
    std::vector<uint8_t> bytes;
    int64_t time = 0;
  };
  struct event {
    std::chrono::microseconds at;  // visible from this time on
    hresult hr;
    uint32_t type;
  };

  // Input types.
  hresult nv12Answer = mft::kOk;
  std::vector<bool> offered;  // per index: is it NV12; past the end: no more types
  hresult offeredFailure = mft::kOk;
  hresult useAnswer = mft::kOk;
  int offeredAsked = 0;
  // Stays -1 until useOfferedInput is called, then holds the index fetched last.
  int used = -1;
  // Pictures.
  int keyRequests = 0;
  hresult makeAnswer = mft::kOk;
  int64_t madeTime = -1, madeDuration = -1;
  std::deque<hresult> inputs;    // ProcessInput's answers; kOk once they run out
  std::deque<output> outputs;    // ProcessOutput's; "need more input" once they run out
  std::vector<uint8_t> header;   // the sequence header of a changed output type
  hresult changeAnswer = mft::kOk;
  std::deque<event> events;
  std::function<void()> onInput;  // what an accepted input sets off
  int inputCalls = 0, outputCalls = 0, changes = 0;
  // Stays -1 until an input is accepted, then holds the fake time of the latest acceptance.
  std::chrono::microseconds acceptedAt{-1};

  mft::call setInputNV12() override { return {nv12Answer, "SetInputType"}; }
  // A set offeredFailure fails every index; otherwise indexes past `offered` answer kNoMoreTypes,
  // which ends the driver's walk.
  mft::call offeredInput(uint32_t index, bool& nv12) override {
    ++offeredAsked;
    if (offeredFailure != mft::kOk) return {offeredFailure, "GetInputAvailableType"};
    if (index >= offered.size()) return {mft::kNoMoreTypes, "GetInputAvailableType"};
    nv12 = offered[index];
    // Recorded only on a successful fetch, so useOfferedInput picks the last type actually read.
    last_ = int(index);
    return mft::succeeded();
  }
  mft::call useOfferedInput() override {
    used = last_;
    return {useAnswer, "SetInputType (offered)"};
  }
  void forceKeyFrame() override { ++keyRequests; }
  mft::call makeInput(std::span<const uint8_t>, int64_t time, int64_t duration) override {
    madeTime = time;
    madeDuration = duration;
    return {makeAnswer, "MFCreateMemoryBuffer"};
  }
  mft::call processInput() override {
    ++inputCalls;
    hresult hr = mft::kOk;
    if (!inputs.empty()) {
      hr = inputs.front();
      inputs.pop_front();
    }
    // Any code without the top bit counts as accepted, as with call::ok; only then is the time
    // noted and onInput run.
    if (!mft::failed(hr)) {
      acceptedAt = clock_.now();
      if (onInput) onInput();
    }
    return {hr, "ProcessInput"};
  }
  mft::call processOutput(std::vector<uint8_t>& bytes, int64_t& time) override {
    ++outputCalls;
    // Once the queue runs dry the transform asks for more input, which stops the driver's drain.
    if (outputs.empty()) return {mft::kNeedMoreInput, "ProcessOutput"};
    output o = outputs.front();
    outputs.pop_front();
    bytes = o.bytes;
    time = o.time;
    return {o.hr, "ProcessOutput"};
  }
  mft::call changeOutputType(std::vector<uint8_t>& sequenceHeader) override {
    ++changes;
    sequenceHeader = header;
    return {changeAnswer, "SetOutputType (stream change)"};
  }
  mft::call nextEvent(uint32_t& type) override {
    // An event due later than the fake time stays at the front, and holds back those behind it,
    // until waiting moves the clock past it.
    if (events.empty() || events.front().at > clock_.now()) return {mft::kNoEvents, "GetEvent"};
    const event e = events.front();
    events.pop_front();
    type = e.type;
    return {e.hr, "GetEvent"};
  }

  // Announces an output `after` from now, holding `bytes`.
  void outputIn(std::chrono::microseconds after, std::vector<uint8_t> bytes) {
    // The output is queued at once but announced only from now + after, so in asynchronous mode
    // pump fetches it no earlier.
    outputs.push_back({mft::kOk, std::move(bytes), 0});
    events.push_back({clock_.now() + after, mft::kOk, mft::kEventHaveOutput});
  }
  // `at` is an absolute fake time, unlike outputIn's delay.
  void creditAt(std::chrono::microseconds at) { events.push_back({at, mft::kOk, mft::kEventNeedInput}); }

 private:
  fakeClock& clock_;
  int last_ = -1;
};

constexpr int kW = 4, kH = 2;
// 4 × 2 × 3 / 2 = 12 bytes, the size encode expects for a 4x2 picture.
const std::vector<uint8_t> kPicture(kW * kH * 3 / 2, 0x80);

scripted::output unit(std::vector<uint8_t> bytes, int64_t time = 0) { return {mft::kOk, std::move(bytes), time}; }
scripted::output code(hresult hr) { return {hr, {}, 0}; }

std::vector<std::vector<uint8_t>> bytesOf(const encoded& e) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& u : e.units) out.push_back(u.au);
  return out;
}

// A Status that converts to true on success gives the empty string; any other gives its message.
std::string errorOf(const encoded& e) { return e.error ? "" : e.error.error().message(); }

// Each refusal is followed by a drain that takes one unit and stops at need-more, so two refusals
// yield slices 1 and 2 before the accepted input's slice 3. The third refusal fails and keeps the
// two units already drained. A code other than kNotAccepting is not drained, so its queued slice
// stays unread; a failing drain returns before the input is asked again.
TEST(MftDriver, SynchronousRefusalsAreDrainedAndRetriedTwice) {
  const scripted::output needMore = code(mft::kNeedMoreInput);
  struct testCase {
    const char* name;
    std::deque<hresult> inputs;
    std::deque<scripted::output> outputs;
    std::vector<std::vector<uint8_t>> units;
    std::string error;
    int inputCalls;
  };
  const testCase cases[] = {
      {"accepted at once", {}, {unit(slice(1)), needMore}, {slice(1)}, "", 1},
      {"two refusals, then accepted",
       {mft::kNotAccepting, mft::kNotAccepting, mft::kOk},
       {unit(slice(1)), needMore, unit(slice(2)), needMore, unit(slice(3)), needMore},
       {slice(1), slice(2), slice(3)},
       "",
       3},
      {"three refusals",
       {mft::kNotAccepting, mft::kNotAccepting, mft::kNotAccepting},
       {unit(slice(1)), needMore, unit(slice(2)), needMore, unit(slice(3)), needMore},
       {slice(1), slice(2)},
       "ProcessInput: hresult 0xC00D36B5",
       3},
      {"another failure is not retried", {kFail}, {unit(slice(1))}, {}, "ProcessInput: hresult 0x80004005", 1},
      {"a failed drain ends the retries",
       {mft::kNotAccepting},
       {unit(slice(1)), code(kFail)},
       {slice(1)},
       "ProcessOutput: hresult 0x80004005",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeClock clk;
    scripted t(clk);
    t.inputs = c.inputs;
    t.outputs = c.outputs;
    mft::driver d(t, false, kW, kH, 30, clk);
    const encoded e = d.encode(kPicture, 7, false);
    EXPECT_EQ(bytesOf(e), c.units);
    EXPECT_EQ(errorOf(e), c.error);
    EXPECT_EQ(t.inputCalls, c.inputCalls);
    // Only the asynchronous path calls wait, so the fake clock must still read zero.
    EXPECT_EQ(clk.now_, 0us) << "a synchronous transform is never waited for";
  }
}

// Each kStreamChange answer makes the driver set the new type and ask again within one output()
// call. The third change in a row fails even though a unit is queued behind it, and a refused new
// type fails after one change.
TEST(MftDriver, StreamChangesAreTakenUpThreeTimesAtMost) {
  struct testCase {
    const char* name;
    std::deque<scripted::output> outputs;
    std::vector<uint8_t> header;
    hresult changeAnswer;
    std::vector<std::vector<uint8_t>> units;
    std::string error;
    int changes;
  };
  const scripted::output change = code(mft::kStreamChange);
  const testCase cases[] = {
      // The new type's parameter sets go in front of the key frame that follows.
      {"a change, then output", {change, unit(idr(1), 5)}, params(), mft::kOk, {join(params(), idr(1))}, "", 1},
      {"two changes, then output", {change, change, unit(slice(1))}, {}, mft::kOk, {slice(1)}, "", 2},
      {"three changes", {change, change, change, unit(slice(1))}, {}, mft::kOk, {}, "encoder kept changing its output",
       3},
      {"the new type refused", {change, unit(slice(1))}, {}, kFail, {}, "SetOutputType (stream change): hresult 0x80004005",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeClock clk;
    scripted t(clk);
    t.outputs = c.outputs;
    t.header = c.header;
    t.changeAnswer = c.changeAnswer;
    mft::driver d(t, false, kW, kH, 30, clk);
    const encoded e = d.encode(kPicture, 5, false);
    EXPECT_EQ(bytesOf(e), c.units);
    EXPECT_EQ(errorOf(e), c.error);
    EXPECT_EQ(t.changes, c.changes);
  }
}

// Four outputs come in one drain. The empty one and the delimiter-only one give no unit; the third
// loses its delimiter and keeps its parameter sets. The fourth, an IDR without sets, gets the sets
// stored from the third. The units take their output times, 10 and 20, as pts.
TEST(MftDriver, OutputsAreFinished) {
  fakeClock clk;
  scripted t(clk);
  const std::vector<uint8_t> delimiter = nal(0x09, 0xF0);
  // Nothing, a delimiter alone, a key frame with its parameter sets, a key frame without.
  t.outputs = {unit({}), unit(delimiter), unit(join(join(delimiter, params()), idr(1)), 10), unit(idr(2), 20)};
  mft::driver d(t, false, kW, kH, 30, clk);
  const encoded e = d.encode(kPicture, 10, true);
  // ASSERT_TRUE on a Status checks for success; the message prints only when it fails.
  ASSERT_TRUE(e.error) << e.error.error().message();
  EXPECT_EQ(bytesOf(e), (std::vector<std::vector<uint8_t>>{join(params(), idr(1)), join(params(), idr(2))}));
  ASSERT_EQ(e.units.size(), 2u);
  EXPECT_TRUE(e.units[0].keyframe);
  EXPECT_EQ(e.units[0].pts, 10);
  EXPECT_EQ(e.units[1].pts, 20);
  EXPECT_EQ(t.keyRequests, 1);
  // A second picture with key false adds no key-frame request, and with the outputs used up it
  // yields no unit.
  EXPECT_EQ(d.encode(kPicture, 11, false).units.size(), 0u);
  EXPECT_EQ(t.keyRequests, 1);
}

// Time and duration reach makeInput unchanged, in 100 ns units: 30 fps gives 333'333 and 0 fps
// falls back to one second. A picture one byte short fails before makeInput, and a failed
// makeInput stops before processInput. So only the first two encodes, which share `t`, reach
// ProcessInput.
TEST(MftDriver, InputSamples) {
  fakeClock clk;
  scripted t(clk);
  mft::driver d(t, false, kW, kH, 30, clk);
  ASSERT_TRUE(d.encode(kPicture, 123, false).error);
  EXPECT_EQ(t.madeTime, 123);
  EXPECT_EQ(t.madeDuration, 333'333);

  mft::driver noRate(t, false, kW, kH, 0, clk);
  ASSERT_TRUE(noRate.encode(kPicture, 0, false).error);
  EXPECT_EQ(t.madeDuration, 10'000'000);

  const std::vector<uint8_t> tooShort(kPicture.size() - 1);
  EXPECT_EQ(errorOf(d.encode(tooShort, 0, true)), "encode: 11 bytes for a 4x2 NV12 picture of 12");
  t.makeAnswer = 0x8007000E;
  EXPECT_EQ(errorOf(d.encode(kPicture, 0, false)), "MFCreateMemoryBuffer: hresult 0x8007000E");
  EXPECT_EQ(t.inputCalls, 2);
}

// Each case checks the message, which offered index was set, and that at most 64 indexes were
// asked. "NV12 refused but offered" takes index 1, the first NV12 one, though index 2 is NV12 too;
// used stays -1 whenever no offered type was set.
TEST(MftDriver, InputTypeFallsBackToAnOfferedNV12) {
  constexpr hresult kInvalidType = 0xC00D36B4;
  struct testCase {
    const char* name;
    hresult nv12Answer;
    std::vector<bool> offered;
    hresult offeredFailure, useAnswer;
    std::string error;
    int used;
  };
  // More offers than kMostOfferedTypes, none of them NV12.
  const std::vector<bool> many(100, false);
  const testCase cases[] = {
      {"taken as built", mft::kOk, {true}, mft::kOk, mft::kOk, "", -1},
      {"NV12 refused but offered", kInvalidType, {false, true, true}, mft::kOk, mft::kOk, "", 1},
      {"no NV12 offered", kInvalidType, {false, false}, mft::kOk, mft::kOk, "SetInputType 0xC00D36B4; no NV12 input", -1},
      {"only the first 64 looked at", kInvalidType, many, mft::kOk, mft::kOk, "SetInputType 0xC00D36B4; no NV12 input",
       -1},
      {"the offered one refused too", kInvalidType, {true}, mft::kOk, kInvalidType,
       "SetInputType 0xC00D36B4; SetInputType (offered): hresult 0xC00D36B4", 0},
      {"the offers unreadable", kInvalidType, {true}, kFail, mft::kOk,
       "SetInputType 0xC00D36B4; GetInputAvailableType: hresult 0x80004005", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeClock clk;
    scripted t(clk);
    t.nv12Answer = c.nv12Answer;
    t.offered = c.offered;
    t.offeredFailure = c.offeredFailure;
    t.useAnswer = c.useAnswer;
    const auto s = mft::setInputType(t);
    EXPECT_EQ(s ? "" : s.error().message(), c.error);
    EXPECT_EQ(t.used, c.used);
    EXPECT_LE(t.offeredAsked, 64);
  }
}

// The only credit appears at 150 ms, past the 100 ms deadline. So the first picture is dropped
// without error and without ProcessInput, and 1 ms polls leave the clock between 100 and 102 ms.
// The second encode keeps polling until the credit shows at 150 ms, feeds the input there and
// awaits the output scheduled 2 ms later, spending the credit.
TEST(MftDriver, NoCreditWithin100msDropsThePicture) {
  fakeClock clk;
  scripted t(clk);
  t.creditAt(150ms);  // too late for the first picture
  t.onInput = [&] { t.outputIn(2ms, slice(1)); };
  mft::driver d(t, true, kW, kH, 30, clk);

  const encoded dropped = d.encode(kPicture, 0, false);
  EXPECT_TRUE(dropped.error) << dropped.error.error().message();
  EXPECT_TRUE(dropped.units.empty());
  EXPECT_EQ(t.inputCalls, 0);
  EXPECT_GE(clk.now_, 100ms);
  EXPECT_LE(clk.now_, 102ms);

  // The late credit serves the next picture.
  const encoded next = d.encode(kPicture, 1, false);
  EXPECT_TRUE(next.error) << next.error.error().message();
  EXPECT_EQ(bytesOf(next), (std::vector<std::vector<uint8_t>>{slice(1)}));
  EXPECT_GE(t.acceptedAt, 150ms);
  EXPECT_LE(t.acceptedAt, 151ms);
  EXPECT_EQ(d.credits(), 0);
}

// A credit visible at 3 ms admits the input at 3 ms, and the output event comes outputAfter later.
// With 0.5 ms polls, a unit due within 40 ms is caught within one poll of its time. At 41 ms it is
// past the deadline, and the driver returns after waiting between 40 ms and one poll more.
TEST(MftDriver, AsynchronousOutputIsAwaited40msAtMost) {
  struct testCase {
    const char* name;
    std::chrono::microseconds outputAfter;  // negative: none comes
    bool unitExpected;
  };
  const testCase cases[] = {
      {"at once", 0us, true},
      {"after 10 ms", 10ms, true},
      {"after 39.5 ms", 39'500us, true},
      {"after 41 ms", 41ms, false},
      {"never", -1us, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeClock clk;
    scripted t(clk);
    t.creditAt(3ms);
    if (c.outputAfter >= 0us) t.onInput = [&] { t.outputIn(c.outputAfter, idr(1)); };
    mft::driver d(t, true, kW, kH, 30, clk);
    const encoded e = d.encode(kPicture, 0, true);
    EXPECT_TRUE(e.error) << e.error.error().message();
    EXPECT_EQ(e.units.size(), c.unitExpected ? 1u : 0u);
    EXPECT_EQ(t.inputCalls, 1);
    EXPECT_GE(t.acceptedAt, 3ms);
    EXPECT_LE(t.acceptedAt, 4ms);
    const auto waited = clk.now_ - t.acceptedAt;
    EXPECT_LE(waited, c.unitExpected ? c.outputAfter + kOutputPollSlack : 40ms + kOutputPollSlack);
    if (!c.unitExpected) {
      EXPECT_GE(waited, 40ms);
    }
  }
}

// The first pump takes both credits and the early output before the input. The slice counts as
// this picture's unit although it came before the input, one credit remains, and the wait for
// output then runs to its deadline because no further unit comes.
TEST(MftDriver, AsynchronousEvents) {
  fakeClock clk;
  scripted t(clk);
  // Two credits at once, and an output announced before any input.
  t.creditAt(0us);
  t.creditAt(0us);
  t.outputIn(0us, slice(9));
  mft::driver d(t, true, kW, kH, 30, clk);
  encoded e = d.encode(kPicture, 0, false);
  EXPECT_TRUE(e.error);
  EXPECT_EQ(bytesOf(e), (std::vector<std::vector<uint8_t>>{slice(9)}));
  EXPECT_EQ(d.credits(), 1);  // one left for the next picture
  EXPECT_EQ(t.inputCalls, 1);

  // A failed event ends the picture with its error; so does a refused input.
  t.events.push_back({0us, kFail, 0});
  e = d.encode(kPicture, 1, false);
  EXPECT_EQ(errorOf(e), "GetEvent: hresult 0x80004005");
  EXPECT_EQ(t.inputCalls, 2) << "the credit left was used";
  t.creditAt(0us);
  // A refused asynchronous input fails at once, with no drain and no retry, and the credit just
  // taken stays unspent.
  t.inputs = {mft::kNotAccepting};
  e = d.encode(kPicture, 2, false);
  EXPECT_EQ(errorOf(e), "ProcessInput: hresult 0xC00D36B5");
  EXPECT_EQ(t.inputCalls, 3) << "an asynchronous transform is not asked twice";
}

}  // namespace
}  // namespace corvantis::view
