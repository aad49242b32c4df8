/*
 * Drives an encoder transform through the narrow `transform` interface. encode checks the
 * picture's size and makes one input sample. It then either hands the sample over synchronously,
 * draining and retrying on refusal, or waits for credit from the transform's events. Every output
 * passes through output(), which takes up stream changes, keeps any new parameter sets in the
 * finisher and turns bytes into units; drain and pump both call it. credits_ carries the
 * asynchronous transform's input requests from one picture to the next, so a request seen while
 * awaiting output serves the following encode.
 */
#include "view/mft_driver.h"

#include <cstdio>
#include <string>
#include <thread>
#include <utility>

namespace corvantis::view::mft {
namespace {

// Eight upper-case hex digits after 0x, as the expected messages show them; 16 bytes hold the ten
// characters and the terminator.
std::string hex(hresult hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
  return buf;
}

class steadyClock final : public clock {
 public:
  // A count since the steady clock's epoch: only differences between readings matter, for the
  // deadlines in encodeAsync.
  std::chrono::microseconds now() override {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch());
  }
  void wait(std::chrono::microseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

base::Error callError(const call& c) { return base::Error(std::string(c.step) + ": hresult " + hex(c.hr)); }

clock& systemClock() {
  static steadyClock c;
  return c;
}

base::Status setInputType(transform& t) {
  const call first = t.setInputNV12();
  if (first.ok()) return base::Ok();
  // Walks the offered types in index order and takes the first NV12 one; a failure to read an
  // offer or to set the chosen one ends the walk with that call's error.
  auto fallback = [&t]() -> base::Status {
    for (uint32_t i = 0; i < kMostOfferedTypes; ++i) {
      bool nv12 = false;
      const call c = t.offeredInput(i, nv12);
      // kNoMoreTypes ends the walk normally and falls through to "no NV12 input"; so does reaching
      // kMostOfferedTypes (64) indexes, for example with 100 offers that are not NV12.
      if (c.hr == kNoMoreTypes) break;
      if (!c.ok()) return base::Fail(callError(c));
      if (!nv12) continue;
      if (const call set = t.useOfferedInput(); !set.ok()) return base::Fail(callError(set));
      return base::Ok();
    }
    return base::Fail("no NV12 input");
  };
  auto s = fallback();
  if (s) return s;
  // Keeps the fallback's code and cause, with the first refusal in front: "SetInputType
  // 0xC00D36B4; no NV12 input".
  return base::Fail(base::Error::WithCause(s.error().code(), "SetInputType " + hex(first.hr) + "; " + s.error().message(),
                                            s.error()));
}

// duration_ is in 100 ns units: 30 fps gives 10'000'000 / 30 = 333'333; a rate of zero or less
// counts as 1 fps, which gives 10'000'000.
driver::driver(transform& t, bool async, int w, int h, int fps, clock& c)
    : t_(t), clock_(c), async_(async), w_(w), h_(h), duration_(10'000'000 / (fps > 0 ? fps : 1)) {}

driver::outcome driver::output(encoded& out) {
  // The count covers changes within one call; the third change in a row gives up, even if an
  // output waits behind it.
  for (int changes = 0; changes < kMostStreamChanges; ++changes) {
    std::vector<uint8_t> bytes;
    int64_t time = 0;
    const call c = t_.processOutput(bytes, time);
    if (c.hr == kStreamChange) {
      std::vector<uint8_t> header;
      if (const call s = t_.changeOutputType(header); !s.ok()) {
        out.error = base::Fail(callError(s));
        return outcome::failed;
      }
      // An empty header keeps the parameter sets held before, so later key frames still get them.
      if (!header.empty()) finisher_.params = std::move(header);
      continue;
    }
    if (c.hr == kNeedMoreInput) return outcome::needMore;
    if (!c.ok()) {
      out.error = base::Fail(callError(c));
      return outcome::failed;
    }
    // Success with no bytes is an empty output, not the end of output, so drain asks again.
    if (bytes.empty()) return outcome::nothing;
    auto u = finisher_.finish(bytes, time);
    if (u.au.empty()) return outcome::nothing;  // it held only delimiters
    out.units.push_back(std::move(u));
    return outcome::unit;
  }
  out.error = base::Fail("encoder kept changing its output");
  return outcome::failed;
}

// Only needMore or failed stop the loop: a unit or an empty output asks again, so every ready
// output is collected.
void driver::drain(encoded& out) {
  for (;;) {
    const outcome o = output(out);
    if (o == outcome::needMore || o == outcome::failed) return;
  }
}

// Takes every waiting event: a credit for each request of input, an output for each
// announced one. False on an error (in `out.error`).
bool driver::pump(encoded& out) {
  for (;;) {
    uint32_t type = 0;
    const call c = t_.nextEvent(type);
    if (c.hr == kNoEvents) return true;
    if (!c.ok()) {
      out.error = base::Fail(callError(c));
      return false;
    }
    if (type == kEventNeedInput) {
      ++credits_;
    } else if (type == kEventHaveOutput) {
      const outcome o = output(out);
      if (o == outcome::failed) return false;
    }
  }
}

void driver::encodeAsync(encoded& out) {
  // The deadline is fixed before the first pump, so the 100 ms counts from the start of the
  // picture; a credit left from an earlier picture skips the wait altogether.
  const auto creditDeadline = clock_.now() + kCreditWait;
  while (credits_ == 0) {
    if (!pump(out)) return;
    if (credits_ > 0) break;
    // No request for input in time: the picture is dropped, which is no error.
    if (clock_.now() >= creditDeadline) return;
    clock_.wait(kCreditPoll);
  }
  if (const call c = t_.processInput(); !c.ok()) {
    out.error = base::Fail(callError(c));
    return;
  }
  // A credit is spent only on an accepted input; a refused input returns with its error and keeps
  // the credit.
  --credits_;
  const size_t before = out.units.size();
  const auto outputDeadline = clock_.now() + kOutputWait;
  for (;;) {
    if (!pump(out)) return;
    // Returns once any new unit is in, or at the 40 ms deadline; outputs announced later are taken
    // by a later pump.
    if (out.units.size() > before || clock_.now() >= outputDeadline) return;
    clock_.wait(kOutputPoll);
  }
}

encoded driver::encode(std::span<const uint8_t> nv12, int64_t pts, bool key) {
  encoded out;
  // NV12 is a full luma plane followed by interleaved chroma at half that size: 4x2 gives 8 + 4 =
  // 12 bytes.
  const size_t luma = size_t(w_) * size_t(h_);
  if (nv12.size() != luma + luma / 2) {
    out.error = base::Fail("encode: " + std::to_string(nv12.size()) + " bytes for a " + std::to_string(w_) + "x" +
                           std::to_string(h_) + " NV12 picture of " + std::to_string(luma + luma / 2));
    return out;
  }
  if (key) t_.forceKeyFrame();
  if (const call c = t_.makeInput(nv12, pts, duration_); !c.ok()) {
    out.error = base::Fail(callError(c));
    return out;
  }
  if (async_) {
    encodeAsync(out);
    return out;
  }
  // Up to kMostRetries refusals are drained and handed again; a third kNotAccepting fails, so the
  // transform is asked three times in all.
  for (int retries = 0;; ++retries) {
    const call c = t_.processInput();
    if (c.ok()) break;
    if (c.hr != kNotAccepting || retries == kMostRetries) {
      out.error = base::Fail(callError(c));
      return out;
    }
    drain(out);
    // A failed drain ends the picture with its error and the units drained before it.
    if (!out.error) return out;
  }
  // After an accepted input, every ready output is collected before returning.
  drain(out);
  return out;
}

}  // namespace corvantis::view::mft
