// The Media Foundation encoders of the machine the tests run on: there may be none (Wine
// usually has none), so the tests check what holds either way.
#include <windows.h>

#include <mfapi.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "view/encoder.h"

namespace corvantis::view {
namespace {

// COM multithreaded on the test's thread, and Media Foundation started, as the helper does.
class EncoderWin : public ::testing::Test {
 protected:
  // COM and Media Foundation are each recorded only after they have started, so TearDown undoes
  // just those; a failed ASSERT ends SetUp at that point.
  void SetUp() override {
    const HRESULT co = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ASSERT_TRUE(SUCCEEDED(co)) << std::hex << co;
    coInit_ = true;
    const HRESULT mf = MFStartup(MF_VERSION, MFSTARTUP_FULL);
    ASSERT_TRUE(SUCCEEDED(mf)) << std::hex << mf;
    mfStarted_ = true;
  }
  void TearDown() override {
    if (mfStarted_) MFShutdown();
    if (coInit_) CoUninitialize();
  }

 private:
  bool coInit_ = false;
  bool mfStarted_ = false;
};

// The NAL unit types of an access unit in Annex B form, and whether every start code has
// four bytes.
struct nalUnits {
  std::vector<int> types;
  bool fourByteStarts = true;
};

// Looks for 00 00 01 and counts a start code as four bytes when a zero comes before it: 00 00 00
// 01 67 gives type 0x67 & 0x1F = 7, with fourByteStarts still true. A three-byte code at the very
// start clears it.
nalUnits scan(const std::vector<uint8_t>& au) {
  nalUnits out;
  // The bound i + 3 < size keeps the header byte after a start code inside the vector.
  for (size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] != 0 || au[i + 1] != 0 || au[i + 2] != 1) continue;
    if (i == 0 || au[i - 1] != 0) out.fourByteStarts = false;
    out.types.push_back(au[i + 3] & 0x1F);
    // Together with the loop's ++i, the search resumes at the header byte, just past the start
    // code.
    i += 2;
  }
  return out;
}

bool has(const std::vector<int>& v, int x) {
  for (int y : v) {
    if (y == x) return true;
  }
  return false;
}

// A grey picture with a moving bright square.
std::vector<uint8_t> picture(int w, int h, int n) {
  // w·h·3/2 bytes, with every luma and chroma byte at 128; for 320 × 240 that is 115200 bytes.
  std::vector<uint8_t> p(size_t(w) * size_t(h) * 3 / 2, 128);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Luma is 200 where the sum of the two 16-pixel cell indices is even; the pattern moves 4
      // pixels left with each step of n.
      if (((x + 4 * n) / 16 + y / 16) % 2 == 0) p[size_t(y) * size_t(w) + size_t(x)] = 200;
    }
  }
  return p;
}

TEST_F(EncoderWin, ChoicesHardwareFirst) {
  const auto choices = encoderChoices();
  bool software = false;
  for (const auto& c : choices) {
    std::cout << "H.264 encoder: " << c.name << (c.hardware ? " (hardware)" : " (software)") << "\n";
    EXPECT_FALSE(c.name.empty());
    EXPECT_NE(c.activate, nullptr);
    if (!c.hardware) software = true;
    // Once any software encoder has been seen, a hardware one listed after it fails the test.
    EXPECT_FALSE(software && c.hardware) << c.name << " is listed after a software encoder";
  }
  std::cout << choices.size() << " H.264 encoders\n";
}

TEST_F(EncoderWin, OpensAnEncoderOrNamesEveryFailure) {
  constexpr int kW = 320, kH = 240, kFps = 30;
  const auto choices = encoderChoices();
  auto opened = newEncoder(kW, kH, kFps, 1'000'000, kProfileHigh);
  if (!opened) {
    const std::string& msg = opened.error().message();
    std::cout << "newEncoder: " << msg << "\n";
    // With no encoder at all, the message is exactly kNoEncoder.
    if (choices.empty()) {
      EXPECT_EQ(msg, kNoEncoder);
      return;
    }
    // One line per encoder, each "name: error".
    size_t start = 0;
    // Walks the message one line per choice, in choice order. After the last line start is size +
    // 1: for 'a: x' and 'b: y' joined by one newline (9 bytes), start ends at 10, so an extra line
    // would leave it short.
    for (const auto& c : choices) {
      ASSERT_LE(start, msg.size()) << msg;
      const std::string prefix = c.name + ": ";
      EXPECT_EQ(msg.compare(start, prefix.size(), prefix), 0) << msg;
      const size_t end = msg.find('\n', start);
      start = end == std::string::npos ? msg.size() + 1 : end + 1;
    }
    EXPECT_EQ(start, msg.size() + 1) << "more failures than encoders: " << msg;
    return;
  }
  auto& e = **opened;
  std::cout << "opened " << e.name() << "\n";
  EXPECT_EQ(e.bitrate(), 1'000'000);
  std::vector<encodedUnit> units;
  for (int i = 0; i < 30; ++i) {
    // Times step by 333,333 per picture, 30 pictures a second in Media Foundation's 100 ns units;
    // key frames are requested at pictures 0 and 15.
    auto r = e.encode(picture(kW, kH, i), int64_t(i) * 333'333, i == 0 || i == 15);
    EXPECT_TRUE(r.error) << "picture " << i << ": " << r.error.error().message();
    for (auto& u : r.units) units.push_back(std::move(u));
    // The bitrate is lowered after picture 10, and bitrate() must show the new value at the end.
    if (i == 10) e.setBitrate(500'000);
  }
  EXPECT_EQ(e.bitrate(), 500'000);
  ASSERT_FALSE(units.empty());
  bool sawKey = false;
  for (const auto& u : units) {
    const nalUnits n = scan(u.au);
    ASSERT_FALSE(n.types.empty());
    EXPECT_TRUE(n.fourByteStarts);
    EXPECT_EQ(u.au[0], 0);
    // In the NAL types, 9 is an access unit delimiter, 5 an IDR slice, and 7 and 8 the SPS and
    // PPS; a unit is a key frame exactly when it holds type 5.
    EXPECT_FALSE(has(n.types, 9)) << "a delimiter was left in";
    EXPECT_EQ(u.keyframe, has(n.types, 5));
    if (u.keyframe) {
      sawKey = true;
      EXPECT_TRUE(has(n.types, 7) && has(n.types, 8)) << "a key frame without SPS and PPS";
    }
  }
  EXPECT_TRUE(sawKey);
  e.close();
  EXPECT_FALSE(e.encode(picture(kW, kH, 0), 0, false).error);
}

TEST_F(EncoderWin, FailuresAreJoinedWithTheirNames) {
  // Null activation objects fail at the first step of open, and the failures are joined by
  // newlines in the order given.
  std::vector<encoderChoice> choices{{"first", true, nullptr}, {"second", false, nullptr}};
  auto r = newEncoder(choices, 64, 64, 30, 1'000'000, "baseline");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "first: ActivateObject: no activation object\nsecond: ActivateObject: no activation object");
  r = newEncoder({}, 64, 64, 30, 1'000'000, "baseline");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kNoEncoder);
}

// A transform that is no H.264 encoder (an H.264 decoder) goes through activation and the
// media types for real, and its failure names the refusing step and its code.
TEST_F(EncoderWin, ATransformThatIsNoEncoderFailsAtAStep) {
  constexpr GUID kVideoDecoders{0xd6c02d4b, 0x6833, 0x45b4, {0x97, 0x1a, 0x05, 0xa4, 0xb0, 0x4b, 0xab, 0x91}};
  constexpr GUID kVideo{0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
  constexpr GUID kH264{0x34363248, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
  const MFT_REGISTER_TYPE_INFO in{kVideo, kH264};
  IMFActivate** found = nullptr;
  UINT32 count = 0;
  // Looks for H.264 decoders in the video decoder category with no output type filter; if none is
  // found, the test is skipped.
  if (FAILED(MFTEnumEx(kVideoDecoders, 0x41, &in, nullptr, &found, &count)) || found == nullptr || count == 0) {
    if (found != nullptr) CoTaskMemFree(found);
    GTEST_SKIP() << "no H.264 decoder here";
  }
  std::vector<encoderChoice> choices;
  for (UINT32 i = 0; i < count; ++i) {
    choices.push_back({"decoder " + std::to_string(i), false,
                       std::shared_ptr<void>(found[i], [](void* p) { static_cast<IMFActivate*>(p)->Release(); })});
  }
  CoTaskMemFree(found);
  auto r = newEncoder(choices, 64, 64, 30, 1'000'000, kProfileMain);
  // If some decoder accepted the encoder's setup, there is no failure left to check.
  if (r) {
    (*r)->close();
    GTEST_SKIP() << "a decoder took H.264 as its output type";
  }
  std::cout << r.error().message() << "\n";
  // Only the first line, decoder 0's, is matched: its name, a step, and then an eight-digit hex
  // code.
  const std::string first = r.error().message().substr(0, r.error().message().find('\n'));
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(decoder 0: [A-Za-z ()]+(: hresult|) 0x[0-9A-F]{8}(;.*)?)")))
      << first;
}

}  // namespace
}  // namespace corvantis::view
