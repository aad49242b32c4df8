// Picture headers and decoding on any bytes, with a small pixel cap. Whatever Probe reads,
// Decode must agree with it when it succeeds, never give more pixels than the cap, and give
// exactly 4 bytes for each pixel.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "image/codec.h"

namespace {

// 512 × 512: small enough that each input decodes quickly, large enough for real pictures.
constexpr uint64_t kCap = 512 * 512;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvantis::image;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto info = Probe(bytes);
  if (info && (info->width <= 0 || info->height <= 0)) std::abort();
  auto img = Decode(bytes, kCap);
  if (!img) {
    if (img.error().message().empty()) std::abort();
    return 0;
  }
  if (!info || img->width != info->width || img->height != info->height) std::abort();
  const uint64_t pixels = uint64_t(img->width) * uint64_t(img->height);
  if (pixels > kCap || img->rgba.size() != pixels * 4) std::abort();
  // A small decoded picture goes through the encoder too, and comes back the same size.
  if (pixels <= 64 * 64) {
    auto jpeg = EncodeJPEG(Pixels{img->rgba.data(), img->width, img->height, size_t(img->width) * 4, Order::kRGBA}, 75);
    if (!jpeg) std::abort();
    auto again = Probe(*jpeg);
    if (!again || again->width != img->width || again->height != img->height) std::abort();
  }
  return 0;
}
