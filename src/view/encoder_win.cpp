// The encoder on Windows: a Media Foundation H.264 encoder transform, hardware ones first and
// software ones after them. The rules of driving a transform (retries, stream changes, the
// credits of an asynchronous one) live in mft_driver.cpp; this file adapts IMFTransform to
// them and does what only Media Foundation can: enumeration, activation, media types, codec
// properties and the samples. Media Foundation is started by the caller, and every thread
// that uses an encoder has COM initialised multithreaded.
#include <windows.h>

#include <mfapi.h>
#include <mfidl.h>
#include <mftransform.h>
#include <objbase.h>
#include <strmif.h>  // ICodecAPI (MinGW's icodecapi.h clashes with what mfidl.h brings)

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/wide_win.h"
#include "view/encoder.h"
#include "view/mft_driver.h"

namespace corvantis::view {
namespace {

// The identifiers, spelled out here so that nothing depends on which of them an import
// library happens to define.
constexpr GUID kMediaTypeVideo{0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr GUID kFormatNV12{0x3231564E, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr GUID kFormatH264{0x34363248, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr GUID kCategoryVideoEncoder{0xf79eac7d, 0xe545, 0x4387, {0xbd, 0xee, 0xd6, 0x47, 0xd7, 0xbd, 0xe4, 0x2a}};
constexpr GUID kMajorType{0x48eba18e, 0xf8c9, 0x4687, {0xbf, 0x11, 0x0a, 0x74, 0xc9, 0xf9, 0x6a, 0x8f}};
constexpr GUID kSubtype{0xf7e34c9a, 0x42e8, 0x4714, {0xb7, 0x4b, 0xcb, 0x29, 0xd7, 0x2c, 0x35, 0xe5}};
constexpr GUID kFrameSize{0x1652c33d, 0xd6b2, 0x4012, {0xb8, 0x34, 0x72, 0x03, 0x08, 0x49, 0xa3, 0x7d}};
constexpr GUID kFrameRate{0xc459a2e8, 0x3d2c, 0x4e44, {0xb1, 0x32, 0xfe, 0xe5, 0x15, 0x6c, 0x7b, 0xb0}};
constexpr GUID kPixelAspect{0xc6376a1e, 0x8d0a, 0x4027, {0xbe, 0x45, 0x6d, 0x9a, 0x0a, 0xd3, 0x9b, 0xb6}};
constexpr GUID kInterlaceMode{0xe2724bb8, 0xe676, 0x4806, {0xb4, 0xb2, 0xa8, 0xd6, 0xef, 0xb4, 0x4c, 0xcd}};
constexpr GUID kAvgBitrate{0x20332624, 0xfb0d, 0x4d9e, {0xbd, 0x0d, 0xcb, 0xf6, 0x78, 0x6c, 0x10, 0x2e}};
constexpr GUID kProfile{0xad76a80b, 0x2d5c, 0x4e0b, {0xb3, 0x75, 0x64, 0xe5, 0x20, 0x13, 0x70, 0x36}};
constexpr GUID kSequenceHeader{0x3c036de7, 0x3ad0, 0x4c9e, {0x92, 0x16, 0xee, 0x6d, 0x6a, 0xc2, 0x1c, 0xb3}};
constexpr GUID kYuvMatrix{0x3e23d450, 0x2c75, 0x4d25, {0xa0, 0x0e, 0xb9, 0x16, 0x70, 0xd1, 0x23, 0x27}};
constexpr GUID kNominalRange{0xc21b8ee5, 0xb956, 0x4071, {0x8d, 0xaf, 0x32, 0x5e, 0xdf, 0x5c, 0xab, 0x11}};
constexpr GUID kPrimaries{0xdbfbe4d7, 0x0740, 0x4ee0, {0x81, 0x92, 0x85, 0x0a, 0xb0, 0xe2, 0x19, 0x35}};
constexpr GUID kTransfer{0x5fb0fce9, 0xbe5c, 0x4935, {0xa8, 0x11, 0xec, 0x83, 0x8f, 0x8e, 0xed, 0x93}};
constexpr GUID kAllIndependent{0xc9173739, 0x5e56, 0x461c, {0xb7, 0x13, 0x46, 0xfb, 0x99, 0x5c, 0xb9, 0x5f}};
// Both are used in open(). A non-zero value of the first selects the asynchronous path, and
// writing 1 to the second must succeed before such a transform is used.
constexpr GUID kTransformAsync{0xf81a699a, 0x649a, 0x497d, {0x8c, 0x73, 0x29, 0xf8, 0xfe, 0xd6, 0xad, 0x7a}};
constexpr GUID kTransformAsyncUnlock{0xe5666d6b, 0x3422, 0x4eb6, {0xa4, 0x21, 0xda, 0x7d, 0xb1, 0xf8, 0xe2, 0x07}};
constexpr GUID kFriendlyName{0x314ffbae, 0x5b41, 0x4c95, {0x9c, 0x19, 0x4e, 0x7d, 0x58, 0x6f, 0xac, 0xe3}};
// MF_LOW_LATENCY and CODECAPI_AVLowLatencyMode are the same identifier.
constexpr GUID kLowLatency{0x9c27891a, 0xed7a, 0x40e1, {0x88, 0xe8, 0xb2, 0x27, 0x27, 0xa0, 0x24, 0xee}};
// These are set through ICodecAPI by settings(), forceKeyFrame and setBitrate, and only when the
// transform exposes that interface.
constexpr GUID kRateControlMode{0x1c0608e9, 0x370c, 0x4710, {0x8a, 0x58, 0xcb, 0x61, 0x81, 0xc4, 0x24, 0x23}};
constexpr GUID kMeanBitRate{0xf7222374, 0x2144, 0x4815, {0xb5, 0x50, 0xa3, 0x7f, 0x8e, 0x12, 0xee, 0x52}};
constexpr GUID kBPictureCount{0x8d390aac, 0xdc5c, 0x4200, {0xb5, 0x7f, 0x81, 0x4d, 0x04, 0xba, 0xba, 0xb2}};
constexpr GUID kGOPSize{0x95f31b26, 0x95a4, 0x41aa, {0x93, 0x03, 0x24, 0x6a, 0x7f, 0xc6, 0xee, 0xf1}};
constexpr GUID kForceKeyFrame{0x398c1b98, 0x8353, 0x475a, {0x9e, 0xf2, 0x8f, 0x26, 0x5d, 0x26, 0x03, 0x45}};
constexpr GUID kQualityVsSpeed{0x98332df8, 0x03cd, 0x476b, {0x89, 0xfa, 0x3f, 0x9e, 0x44, 0x2d, 0xec, 0x9f}};
// These are the interface identifiers handed to ActivateObject and QueryInterface in open().
constexpr GUID kIIDTransform{0xbf94c121, 0x5b05, 0x4e6f, {0x80, 0x00, 0xba, 0x59, 0x89, 0x61, 0x41, 0x4d}};
constexpr GUID kIIDEventGenerator{0x2CD0BD52, 0xBCD5, 0x4B89, {0xB6, 0x2C, 0xEA, 0xDC, 0x0C, 0x03, 0x1E, 0x7D}};
constexpr GUID kIIDCodecAPI{0x901db4c7, 0x31ce, 0x41a2, {0x85, 0xdc, 0x8f, 0xa0, 0xbf, 0x41, 0xb8, 0xda}};

// The enumeration flags: hardware, asynchronous, sorted; then synchronous, sorted.
constexpr UINT32 kEnumHardware = 0x46;
// encoderChoices enumerates with kEnumHardware first and kEnumSoftware second; the pass a
// transform came from is the only thing that sets encoderChoice::hardware.
constexpr UINT32 kEnumSoftware = 0x41;
// The output stream flags of a transform that allocates its output samples itself.
constexpr DWORD kProvidesSamples = 0x300;

constexpr UINT32 kProgressive = 2;
constexpr UINT32 kMatrixBT709 = 1;
constexpr UINT32 kRangeLimited = 2;
constexpr UINT32 kPrimariesBT709 = 2;
constexpr UINT32 kTransferBT709 = 5;

// code() keeps the HRESULT bits unchanged. result() pairs the code with the name of the step that
// returned it, and stepError() turns that pair into a base::Error through mft::callError, so a
// failure names its step and its code.
mft::hresult code(HRESULT hr) { return static_cast<mft::hresult>(hr); }
mft::call result(HRESULT hr, std::string_view step) { return {code(hr), step}; }
base::Error stepError(HRESULT hr, std::string_view step) { return mft::callError(result(hr, step)); }

// Owns one reference of a COM object.
template <typename T>
class com {
 public:
  com() = default;
  // Adopts a reference the caller already holds. There is no AddRef, so the destructor's Release
  // balances it.
  explicit com(T* p) : p_(p) {}
  ~com() { reset(); }
  // Moving hands the single reference over and leaves the source empty; copies are deleted below,
  // so each reference is released once.
  com(com&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  com& operator=(com&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  com(const com&) = delete;
  com& operator=(const com&) = delete;

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // The slot a call fills, emptied first.
  T** put() {
    // Releasing first matters: a call writing into &p_ overwrites the pointer, and an object still
    // held there would never be released.
    reset();
    return &p_;
  }
  // This is for calls such as QueryInterface and ActivateObject that take void**.
  void** putVoid() { return reinterpret_cast<void**>(put()); }
  void reset() {
    // The pointer is cleared before Release, so the wrapper never holds an object it has released.
    if (p_ != nullptr) std::exchange(p_, nullptr)->Release();
  }

 private:
  T* p_ = nullptr;
};

// Packs two 32-bit values into the 64-bit attribute form, high value first. pair32(320, 240) is
// 320 × 2^32 + 240, the frame size of a 320 × 240 picture; the frame rate uses the same form as
// fps over 1.
uint64_t pair32(uint32_t high, uint32_t low) { return (uint64_t{high} << 32) | low; }

// Only the High and Main constants are recognised; any other string, such as "baseline", gives 66
// without an error.
int profileNumber(std::string_view profile) {
  if (profile == kProfileHigh) return 100;
  if (profile == kProfileMain) return 77;
  return 66;
}

// A video media type of the given subtype; bitrate and profile only when above 0.
base::Result<com<IMFMediaType>> videoType(const GUID& subtype, int w, int h, int fps, int64_t bitrate,
                                          int profile) {
  com<IMFMediaType> t;
  if (HRESULT hr = MFCreateMediaType(t.put()); FAILED(hr)) return base::Fail(stepError(hr, "MFCreateMediaType"));
  HRESULT hr = S_OK;
  // Both setters do nothing once hr has failed, so the first failing call's code is the one
  // reported and later keys are not tried.
  auto set32 = [&](const GUID& key, UINT32 v) {
    if (SUCCEEDED(hr)) hr = t->SetUINT32(key, v);
  };
  auto set64 = [&](const GUID& key, uint64_t v) {
    if (SUCCEEDED(hr)) hr = t->SetUINT64(key, v);
  };
  hr = t->SetGUID(kMajorType, kMediaTypeVideo);
  if (SUCCEEDED(hr)) hr = t->SetGUID(kSubtype, subtype);
  set64(kFrameSize, pair32(uint32_t(w), uint32_t(h)));
  set64(kFrameRate, pair32(uint32_t(fps), 1));
  set64(kPixelAspect, pair32(1, 1));
  set32(kInterlaceMode, kProgressive);
  set32(kYuvMatrix, kMatrixBT709);
  set32(kNominalRange, kRangeLimited);
  set32(kPrimaries, kPrimariesBT709);
  set32(kTransfer, kTransferBT709);
  // The attribute is 32-bit, so larger bitrates are capped: 5'000'000'000 becomes 4'294'967'295.
  if (bitrate > 0) set32(kAvgBitrate, UINT32(std::min<int64_t>(bitrate, UINT32_MAX)));
  // The input type passes 0 here, which leaves the profile unset.
  if (profile != 0) set32(kProfile, UINT32(profile));
  // Only the NV12 input type carries kAllIndependent; the H.264 output type never does.
  if (IsEqualGUID(subtype, kFormatNV12)) set32(kAllIndependent, 1);
  if (FAILED(hr)) return base::Fail(stepError(hr, "MFCreateMediaType"));
  return t;
}

// The parameter sets of a media type, empty when it carries none.
std::vector<uint8_t> sequenceHeader(IMFMediaType* t) {
  std::vector<uint8_t> out;
  UINT8* blob = nullptr;
  UINT32 size = 0;
  // Media Foundation allocates the blob with the COM task allocator, hence CoTaskMemFree. A type
  // without the attribute fails GetAllocatedBlob and yields an empty vector.
  if (t != nullptr && SUCCEEDED(t->GetAllocatedBlob(kSequenceHeader, &blob, &size)) && blob != nullptr) {
    out.assign(blob, blob + size);
    CoTaskMemFree(blob);
  }
  return out;
}

std::string friendlyName(IMFActivate* a) {
  WCHAR* name = nullptr;
  UINT32 length = 0;
  // A transform without a readable name still gets a non-empty one, which the tests require of
  // every choice.
  if (FAILED(a->GetAllocatedString(kFriendlyName, &name, &length)) || name == nullptr) return "H.264 encoder";
  std::string out = base::Narrow(std::wstring_view(name, length));
  CoTaskMemFree(name);
  return out;
}

// IMFTransform as the driver sees it.
class mfTransform final : public mft::transform {
 public:
  // The size and rate are kept so that setInputNV12 and useOfferedInput describe the same picture
  // as the output type. The public members below are filled in by mfEncoder::open.
  mfTransform(int w, int h, int fps) : w_(w), h_(h), fps_(fps) {}

  com<IMFTransform> mft;
  com<IMFMediaEventGenerator> events;
  com<ICodecAPI> api;
  DWORD inID = 0, outID = 0;
  // True when the transform hands out its own output samples; processOutput then passes no sample
  // in.
  bool provides = false;
  // The capacity of the buffer processOutput allocates when provides is false.
  DWORD outSize = 0;

  // Without ICodecAPI both setters do nothing. SetValue's result is ignored, so a property the
  // encoder rejects leaves the others in place.
  void setCodec32(const GUID& key, UINT32 v) {
    if (!api) return;
    VARIANT var{};  // empty, as VariantInit makes it
    var.vt = VT_UI4;
    var.ulVal = v;
    api->SetValue(&key, &var);  // an encoder may not know every property
  }
  void setCodecBool(const GUID& key, bool v) {
    if (!api) return;
    VARIANT var{};  // empty, as VariantInit makes it
    var.vt = VT_BOOL;
    var.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
    api->SetValue(&key, &var);
  }
  void settings(int64_t bitrate) {
    setCodecBool(kLowLatency, true);
    setCodec32(kRateControlMode, 0);  // constant bitrate
    // Negative bitrates become 0, and bitrates above UINT32_MAX are capped.
    setCodec32(kMeanBitRate, UINT32(std::clamp<int64_t>(bitrate, 0, UINT32_MAX)));
    setCodec32(kBPictureCount, 0);
    // A key frame interval of sixty seconds' worth of frames: 1800 at 30 fps.
    setCodec32(kGOPSize, UINT32(fps_ * 60));
    setCodec32(kQualityVsSpeed, 60);
  }

  // Builds a complete NV12 type at the encoder's size and rate; there is no bitrate or profile,
  // because videoType skips both at 0.
  mft::call setInputNV12() override {
    auto t = videoType(kFormatNV12, w_, h_, fps_, 0, 0);
    if (!t) return result(E_OUTOFMEMORY, "MFCreateMediaType");
    return result(mft->SetInputType(inID, t->get(), 0), "SetInputType");
  }
  mft::call offeredInput(uint32_t index, bool& nv12) override {
    // The type is kept in offered_ so that useOfferedInput can complete and set the one fetched
    // last. An index past the last type comes back as a failed call.
    HRESULT hr = mft->GetInputAvailableType(inID, index, offered_.put());
    if (FAILED(hr)) return result(hr, "GetInputAvailableType");
    GUID sub{};
    // nv12 is false both for another subtype and for a type whose subtype cannot be read.
    nv12 = SUCCEEDED(offered_->GetGUID(kSubtype, &sub)) && IsEqualGUID(sub, kFormatNV12);
    return mft::succeeded();
  }
  mft::call useOfferedInput() override {
    IMFMediaType* t = offered_.get();
    // The offered type is edited in place: the transform's own attributes stay, and only size,
    // rate, aspect and interlacing are written over.
    HRESULT hr = t->SetUINT64(kFrameSize, pair32(uint32_t(w_), uint32_t(h_)));
    if (SUCCEEDED(hr)) hr = t->SetUINT64(kFrameRate, pair32(uint32_t(fps_), 1));
    if (SUCCEEDED(hr)) hr = t->SetUINT64(kPixelAspect, pair32(1, 1));
    if (SUCCEEDED(hr)) hr = t->SetUINT32(kInterlaceMode, kProgressive);
    if (SUCCEEDED(hr)) hr = mft->SetInputType(inID, t, 0);
    return result(hr, "SetInputType (offered)");
  }

  void forceKeyFrame() override { setCodec32(kForceKeyFrame, 1); }

  mft::call makeInput(std::span<const uint8_t> nv12, int64_t time, int64_t duration) override {
    // Cleared first, so that a failure here leaves no earlier sample for processInput to send
    // again.
    input_.reset();
    com<IMFMediaBuffer> buf;
    const DWORD n = DWORD(nv12.size());
    if (HRESULT hr = MFCreateMemoryBuffer(n, buf.put()); FAILED(hr)) return result(hr, "MFCreateMemoryBuffer");
    BYTE* p = nullptr;
    if (HRESULT hr = buf->Lock(&p, nullptr, nullptr); FAILED(hr)) return result(hr, "Lock");
    std::memcpy(p, nv12.data(), n);
    buf->Unlock();
    // Marks all n bytes as valid data; a fresh buffer's current length starts at 0.
    buf->SetCurrentLength(n);
    com<IMFSample> s;
    if (HRESULT hr = MFCreateSample(s.put()); FAILED(hr)) return result(hr, "MFCreateSample");
    HRESULT hr = s->AddBuffer(buf.get());
    if (SUCCEEDED(hr)) hr = s->SetSampleTime(time);
    if (SUCCEEDED(hr)) hr = s->SetSampleDuration(duration);
    if (FAILED(hr)) return result(hr, "MFCreateSample");
    input_ = std::move(s);
    return mft::succeeded();
  }
  // Sends the sample made by the last makeInput, so makeInput must run first.
  mft::call processInput() override { return result(mft->ProcessInput(inID, input_.get(), 0), "ProcessInput"); }

  mft::call processOutput(std::vector<uint8_t>& bytes, int64_t& time) override {
    com<IMFSample> ours;
    // When the transform does not allocate, it is offered a sample holding one empty buffer of
    // outSize bytes to fill.
    if (!provides) {
      com<IMFMediaBuffer> buf;
      if (HRESULT hr = MFCreateMemoryBuffer(outSize, buf.put()); FAILED(hr)) return result(hr, "MFCreateMemoryBuffer");
      if (HRESULT hr = MFCreateSample(ours.put()); FAILED(hr)) return result(hr, "MFCreateSample");
      if (HRESULT hr = ours->AddBuffer(buf.get()); FAILED(hr)) return result(hr, "MFCreateSample");
    }
    MFT_OUTPUT_DATA_BUFFER db{};
    db.dwStreamID = outID;
    db.pSample = ours.get();
    DWORD status = 0;
    const HRESULT hr = mft->ProcessOutput(0, 1, &db, &status);
    // Events attached to the output are not used, only released.
    if (db.pEvents != nullptr) db.pEvents->Release();
    // The sample handed back is the transform's own when it provides them; ours is released
    // with `ours`.
    com<IMFSample> theirs(db.pSample != ours.get() ? db.pSample : nullptr);
    // This is checked only after theirs has taken the returned reference, so a failing call still
    // releases a sample the transform handed back.
    if (FAILED(hr)) return result(hr, "ProcessOutput");
    // A transform that provides samples returns a pointer different from ours (which is null), and
    // that sample is the one read.
    IMFSample* s = theirs ? theirs.get() : ours.get();
    bytes.clear();
    time = 0;
    // No sample at all still counts as success, with empty bytes and time 0.
    if (s == nullptr) return mft::succeeded();
    LONGLONG t = 0;
    if (SUCCEEDED(s->GetSampleTime(&t))) time = t;
    com<IMFMediaBuffer> buf;
    // Merges a sample of several buffers into one, so that the bytes can be copied under a single
    // lock.
    if (HRESULT h = s->ConvertToContiguousBuffer(buf.put()); FAILED(h)) return result(h, "ConvertToContiguousBuffer");
    BYTE* p = nullptr;
    DWORD len = 0;
    if (HRESULT h = buf->Lock(&p, nullptr, &len); FAILED(h)) return result(h, "Lock");
    bytes.assign(p, p + len);
    buf->Unlock();
    return mft::succeeded();
  }

  // Takes the first output type the transform now offers, sets it, and reads the parameter sets
  // from the resulting current type, so the header follows the stream change.
  mft::call changeOutputType(std::vector<uint8_t>& header) override {
    com<IMFMediaType> t;
    if (HRESULT hr = mft->GetOutputAvailableType(outID, 0, t.put()); FAILED(hr)) {
      return result(hr, "GetOutputAvailableType");
    }
    if (HRESULT hr = mft->SetOutputType(outID, t.get(), 0); FAILED(hr)) {
      return result(hr, "SetOutputType (stream change)");
    }
    header = currentSequenceHeader();
    return mft::succeeded();
  }

  mft::call nextEvent(uint32_t& type) override {
    com<IMFMediaEvent> e;
    // With MF_EVENT_FLAG_NO_WAIT, GetEvent returns at once. When no event is queued it fails, and
    // that failure is what the caller receives.
    if (HRESULT hr = events->GetEvent(MF_EVENT_FLAG_NO_WAIT, e.put()); FAILED(hr)) return result(hr, "GetEvent");
    MediaEventType t = 0;
    HRESULT status = S_OK;
    HRESULT hr = e->GetType(&t);
    if (SUCCEEDED(hr)) hr = e->GetStatus(&status);
    if (SUCCEEDED(hr)) hr = status;  // an event that reports a failure ends the pump with it
    if (FAILED(hr)) return result(hr, "GetEvent");
    type = uint32_t(t);
    return mft::succeeded();
  }

  // Empty when no output type is set or when that type carries no parameter sets.
  std::vector<uint8_t> currentSequenceHeader() {
    com<IMFMediaType> t;
    if (FAILED(mft->GetOutputCurrentType(outID, t.put()))) return {};
    return sequenceHeader(t.get());
  }

 private:
  int w_, h_, fps_;
  com<IMFMediaType> offered_;  // the input type fetched last
  com<IMFSample> input_;       // the input made last
};

// open() brings one transform to streaming, encode() forwards to an mft::driver built over t_, and
// close() undoes open in reverse.
class mfEncoder final : public encoder {
 public:
  // The shared_ptr copy keeps the IMFActivate alive as long as the encoder lives, whatever happens
  // to the choice list.
  mfEncoder(const encoderChoice& c, int w, int h, int fps, int64_t bitrate)
      : activate_(c.activate), name_(c.name), hardware_(c.hardware), bitrate_(bitrate), fps_(fps), t_(w, h, fps) {}
  // Destruction closes, and that is how a failed open() is unwound.
  ~mfEncoder() override { close(); }
  mfEncoder(const mfEncoder&) = delete;
  mfEncoder& operator=(const mfEncoder&) = delete;

  // The steps run in this order: activate, unlock an asynchronous transform, read the stream IDs,
  // apply the codec settings, set the H.264 output type before the NV12 input type, size the
  // output buffers, start streaming and build the driver. Any failure returns at once and leaves
  // the cleanup to close().
  base::Status open(int w, int h, std::string_view profile) {
    auto* a = static_cast<IMFActivate*>(activate_.get());
    if (a == nullptr) return base::Fail("ActivateObject: no activation object");
    if (HRESULT hr = a->ActivateObject(kIIDTransform, t_.mft.putVoid()); FAILED(hr)) {
      return base::Fail(stepError(hr, "ActivateObject"));
    }
    IMFTransform* m = t_.mft.get();
    // Set as soon as activation succeeds, so that close() shuts the object down even when a later
    // step fails.
    activated_ = true;
    if (com<IMFAttributes> attrs; SUCCEEDED(m->GetAttributes(attrs.put())) && attrs) {
      UINT32 async = 0;
      // A transform marked asynchronous is unusable until the unlock attribute is written, and a
      // failure to write it ends open.
      if (SUCCEEDED(attrs->GetUINT32(kTransformAsync, &async)) && async != 0) {
        async_ = true;
        if (HRESULT hr = attrs->SetUINT32(kTransformAsyncUnlock, 1); FAILED(hr)) {
          return base::Fail(stepError(hr, "unlock async"));
        }
      }
      // Low latency is also asked for as an attribute, besides through ICodecAPI in settings();
      // this call's result is ignored.
      attrs->SetUINT32(kLowLatency, 1);
    }
    DWORD in = 0, out = 0;
    // When GetStreamIDs fails, the IDs stay 0.
    if (SUCCEEDED(m->GetStreamIDs(1, &in, 1, &out))) {
      t_.inID = in;
      t_.outID = out;
    }
    // A transform without ICodecAPI leaves api empty, and every setCodec call then does nothing.
    if (FAILED(m->QueryInterface(kIIDCodecAPI, t_.api.putVoid()))) t_.api.reset();
    t_.settings(bitrate_);

    // The output type carries the bitrate and the profile, and it is set before any input type.
    auto outType = videoType(kFormatH264, w, h, fps_, bitrate_, profileNumber(profile));
    if (!outType) return std::unexpected(outType.error());
    if (HRESULT hr = m->SetOutputType(t_.outID, outType->get(), 0); FAILED(hr)) {
      return base::Fail(stepError(hr, "SetOutputType"));
    }
    // mft::setInputType drives the choice of input type through the overrides above.
    if (auto s = mft::setInputType(t_); !s) return s;
    // Applied again after both types are set, so that the properties are the last thing written
    // before streaming starts.
    t_.settings(bitrate_);

    MFT_OUTPUT_STREAM_INFO info{};
    if (HRESULT hr = m->GetOutputStreamInfo(t_.outID, &info); FAILED(hr)) {
      return base::Fail(stepError(hr, "GetOutputStreamInfo"));
    }
    // Any bit of the mask counts as the transform providing samples.
    t_.provides = (info.dwFlags & kProvidesSamples) != 0;
    // At least the size of one raw NV12 frame plus 4096 bytes: for 320 × 240 that is 119296,
    // unless the transform asks for more.
    t_.outSize = std::max<DWORD>(info.cbSize, DWORD(w) * DWORD(h) * 3 / 2 + 4096);

    // Only nextEvent uses events, and only the asynchronous path needs them; a synchronous
    // transform leaves events empty.
    if (async_) {
      if (HRESULT hr = m->QueryInterface(kIIDEventGenerator, t_.events.putVoid()); FAILED(hr)) {
        return base::Fail(stepError(hr, "QueryInterface"));
      }
    }
    // Both notifications go out before the driver exists, and their results are ignored.
    m->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
    m->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);
    // Tells close() that the end-of-stream messages are owed.
    streaming_ = true;

    driver_.emplace(t_, async_, w, h, fps_);
    // Parameter sets that the output type already carries after open become the driver's first
    // params; an empty header leaves the driver's own value.
    if (auto header = t_.currentSequenceHeader(); !header.empty()) driver_->finisher().params = std::move(header);
    return base::Ok();
  }

  encoded encode(std::span<const uint8_t> nv12, int64_t pts, bool key) override {
    // After close(), or after an open that never reached the driver, encode returns an error
    // instead of touching the transform.
    if (!driver_) {
      encoded out;
      out.error = base::Fail("encode: the encoder is closed");
      return out;
    }
    return driver_->encode(nv12, pts, key);
  }

  void setBitrate(int64_t bitsPerSecond) override {
    bitrate_ = bitsPerSecond;
    // bitrate() reports the stored value. The encoder sees the change only through ICodecAPI, with
    // the same clamping as in settings().
    t_.setCodec32(kMeanBitRate, UINT32(std::clamp<int64_t>(bitsPerSecond, 0, UINT32_MAX)));
  }

  // Every step is guarded by state it also clears, so calling close() again, as the destructor
  // does after an explicit close, does nothing.
  void close() override {
    // The driver goes first, so nothing uses the transform while it is being shut down.
    driver_.reset();
    // The end-of-stream messages go out only after open() reached streaming, and their results are
    // ignored.
    if (t_.mft && streaming_) {
      t_.mft->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0);
      t_.mft->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0);
      t_.mft->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0);
    }
    streaming_ = false;
    t_.events.reset();
    t_.api.reset();
    t_.mft.reset();
    // ShutdownObject runs only if the object was activated, and only after every interface taken
    // from the transform has been released.
    if (activate_ && activated_) static_cast<IMFActivate*>(activate_.get())->ShutdownObject();
    activated_ = false;
    activate_.reset();
  }

  const std::string& name() const override { return name_; }
  bool hardware() const override { return hardware_; }
  int64_t bitrate() const override { return bitrate_; }

 private:
  std::shared_ptr<void> activate_;  // the IMFActivate, released with its last holder
  std::string name_;
  bool hardware_;
  int64_t bitrate_;
  int fps_;
  bool async_ = false;
  bool activated_ = false;
  bool streaming_ = false;
  mfTransform t_;
  std::optional<mft::driver> driver_;
};

}  // namespace

// Runs MFTEnumEx twice, with the hardware flags and then the software flags, each time for
// transforms that take NV12 and produce H.264, and appends the results in that order. A pass that
// fails or finds nothing adds nothing.
std::vector<encoderChoice> encoderChoices() {
  std::vector<encoderChoice> out;
  const MFT_REGISTER_TYPE_INFO in{kMediaTypeVideo, kFormatNV12};
  const MFT_REGISTER_TYPE_INFO h264{kMediaTypeVideo, kFormatH264};
  for (const UINT32 flags : {kEnumHardware, kEnumSoftware}) {
    IMFActivate** found = nullptr;
    UINT32 count = 0;
    // The array comes from the COM task allocator and holds one reference per entry.
    if (FAILED(MFTEnumEx(kCategoryVideoEncoder, flags, &in, &h264, &found, &count)) || found == nullptr) continue;
    for (UINT32 i = 0; i < count; ++i) {
      IMFActivate* a = found[i];
      if (a == nullptr) continue;
      // The shared_ptr takes over the enumeration's reference and releases it when the last copy
      // of the choice goes, so the activation objects outlive this function.
      std::shared_ptr<void> handle(a, [](void* p) { static_cast<IMFActivate*>(p)->Release(); });
      out.push_back({friendlyName(a), flags == kEnumHardware, std::move(handle)});
    }
    // Frees only the array; the objects in it are now owned by the handles.
    CoTaskMemFree(found);
  }
  return out;
}

base::Result<std::unique_ptr<encoder>> detail::openEncoder(const encoderChoice& choice, int w, int h, int fps,
                                                           int64_t bitrate, std::string_view profile) {
  // A frame rate of 0 or less becomes 1, so fps 0 gives a frame rate of 1/1 and a GOP size of 60.
  auto e = std::make_unique<mfEncoder>(choice, w, h, fps > 0 ? fps : 1, bitrate);
  if (auto s = e->open(w, h, profile); !s) return std::unexpected(s.error());  // closed as it goes
  return std::unique_ptr<encoder>(std::move(e));
}

}  // namespace corvantis::view
