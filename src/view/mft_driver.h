// Driving a Media Foundation encoder transform, apart from Media Foundation itself: the
// encoder on Windows (encoder_win.cpp) adapts its transform to the narrow `transform`
// interface below, so these rules run and are tested on every platform:
// - a synchronous transform that refuses input is drained and asked again, twice at most;
// - a changed output type is taken up and the output asked for again, three times at most;
// - an asynchronous transform is fed only on credit (its "need input" events), waiting at most
//   100 ms for one, and its output is awaited for at most 40 ms per picture;
// - an input type refused as built is looked for among the types the transform offers.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "view/annexb.h"
#include "view/encoder.h"

namespace corvantis::view::mft {

// A Media Foundation result code (an HRESULT), as its 32 bits.
using hresult = uint32_t;

inline constexpr hresult kOk = 0;
inline constexpr hresult kNotAccepting = 0xC00D36B5;   // the transform takes no input now
inline constexpr hresult kNoMoreTypes = 0xC00D36B9;    // past the last offered type
inline constexpr hresult kNoEvents = 0xC00D3E80;       // no event waiting
inline constexpr hresult kStreamChange = 0xC00D6D61;   // the output type changed
inline constexpr hresult kNeedMoreInput = 0xC00D6D72;  // no output before more input

// The event types of an asynchronous transform that the driver acts on.
inline constexpr uint32_t kEventNeedInput = 601;
inline constexpr uint32_t kEventHaveOutput = 602;

inline bool failed(hresult hr) { return (hr & 0x80000000u) != 0; }

// One call's outcome: its code, and the name of the step that gave it.
struct call {
  hresult hr = kOk;
  std::string_view step;  // a literal: the names of the steps live as long as the program

  bool ok() const { return !failed(hr); }
};

inline call succeeded() { return {}; }

// "step: hresult 0xXXXXXXXX".
base::Error callError(const call& c);

// What the driver needs of a transform. Every call reports its code and step; the transform
// keeps whatever objects the calls make (the input sample, the last offered type).
class transform {
 public:
  virtual ~transform() = default;

  // Sets the input type built from the picture's size and rate (NV12, progressive).
  virtual call setInputNV12() = 0;
  // Fetches the input type offered at `index` and tells whether it is NV12.
  virtual call offeredInput(uint32_t index, bool& nv12) = 0;
  // Sets the type fetched last, given the picture's size, rate, square pixels and progressive
  // frames ("SetInputType (offered)").
  virtual call useOfferedInput() = 0;

  // Asks that the next input be a key frame; an encoder without codec properties ignores it.
  virtual void forceKeyFrame() = 0;
  // Makes the input sample of one picture: its bytes, time and duration in 100 ns units.
  virtual call makeInput(std::span<const uint8_t> nv12, int64_t time, int64_t duration) = 0;
  // Hands the sample made last to the transform; it can be handed again after a refusal.
  virtual call processInput() = 0;
  // Asks for one output: on success `bytes` holds its contiguous bytes (possibly none) and
  // `time` its sample time.
  virtual call processOutput(std::vector<uint8_t>& bytes, int64_t& time) = 0;
  // Takes the first output type offered after a stream change; `sequenceHeader` gets the new
  // type's parameter sets (empty when it has none).
  virtual call changeOutputType(std::vector<uint8_t>& sequenceHeader) = 0;
  // The next waiting event of an asynchronous transform, without waiting: kNoEvents when none.
  virtual call nextEvent(uint32_t& type) = 0;
};

// Time for the asynchronous waits; tests bring one that moves only when waited on.
class clock {
 public:
  virtual ~clock() = default;
  virtual std::chrono::microseconds now() = 0;
  virtual void wait(std::chrono::microseconds d) = 0;
};

// The steady clock, and sleeping.
clock& systemClock();

// How long an asynchronous transform is waited for, and how often it is looked at.
inline constexpr std::chrono::microseconds kCreditWait{100'000};
inline constexpr std::chrono::microseconds kCreditPoll{1'000};
inline constexpr std::chrono::microseconds kOutputWait{40'000};
inline constexpr std::chrono::microseconds kOutputPoll{500};

// Stream changes in a row after which an output is given up.
inline constexpr int kMostStreamChanges = 3;
// Offered input types looked at, at most.
inline constexpr uint32_t kMostOfferedTypes = 64;
// Refused inputs that are drained and handed again.
inline constexpr int kMostRetries = 2;

// Sets the NV12 input type. When the transform refuses it, the first NV12 type it offers is
// used instead; when that fails too: "SetInputType 0xXXXXXXXX; " and the fallback's error.
base::Status setInputType(transform& t);

// Encodes pictures through a transform whose types are set and which has been told to start.
class driver {
 public:
  driver(transform& t, bool async, int w, int h, int fps, clock& c = systemClock());

  // One picture; the units made, and an error with the units made before it.
  encoded encode(std::span<const uint8_t> nv12, int64_t pts, bool key);

  // Output form and the latest parameter sets (the open step puts the first ones here).
  annexB& finisher() { return finisher_; }
  // Inputs an asynchronous transform asked for and has not yet been given.
  int credits() const { return credits_; }

 private:
  enum class outcome { unit, nothing, needMore, failed };

  outcome output(encoded& out);
  void drain(encoded& out);
  bool pump(encoded& out);
  void encodeAsync(encoded& out);

  transform& t_;
  clock& clock_;
  bool async_;
  int w_, h_;
  int64_t duration_;
  int credits_ = 0;
  annexB finisher_;
};

}  // namespace corvantis::view::mft
