// Picture codecs for the whole program: reading a PNG's, JPEG's or GIF's size from its
// headers, decoding them to RGBA, and encoding JPEG. The libraries (libspng, libturbojpeg,
// giflib) are loaded when a picture of their kind is first decoded or encoded; reading sizes
// loads none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvantis::image {

enum class Format { kPNG, kJPEG, kGIF };

// "png", "jpeg" or "gif".
std::string_view FormatName(Format f);

// What the headers say.
struct Info {
  Format format = Format::kPNG;
  int width = 0;
  int height = 0;
};

// A decoded picture: 8-bit RGBA, rows of exactly 4 × width bytes, top row first.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

// 4096 × 4096: the most pixels the host decodes of a frame, and the tray of a menu picture.
inline constexpr uint64_t kMaxPixels = 16'777'216;

// A picture whose headers announce more pixels than the caller allows (or more bytes than
// this computer can address); nothing was allocated for its pixels.
inline const base::Sentinel kTooLarge{"picture_too_large", "picture too large"};
// Bytes that are not a PNG, JPEG or GIF picture.
inline const base::Sentinel kUnknownFormat{"picture_unknown", "not a PNG, JPEG or GIF picture"};

// The format and size from the headers alone, without any library: a PNG's signature and
// IHDR, a JPEG's first frame header, a GIF's logical screen. Sizes are positive.
base::Result<Info> Probe(std::string_view bytes);

// The picture as RGBA; a GIF gives its first frame on its logical screen (uncovered and
// transparent pixels are transparent black). A picture of more than maxPixels pixels is
// refused with kTooLarge before any memory is taken for its pixels. Damaged or truncated
// pictures give an error (a JPEG the library has to patch up counts as damaged).
base::Result<Image> Decode(std::string_view bytes, uint64_t maxPixels);

// The byte order of pixels to encode. The fourth byte is never read for its value.
enum class Order { kRGBA, kBGRA };

// Pixels to encode: height rows of stride bytes (at least 4 × width), 4 bytes a pixel.
// A capture's BGRA picture, or a part of one with the capture's stride, fits as it is.
struct Pixels {
  const uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  size_t stride = 0;
  Order order = Order::kRGBA;
};

// A full-range (JFIF) YCbCr 4:2:0 picture in three planes: Y of width × height, Cb and Cr of
// ((width + 1) / 2) × ((height + 1) / 2), each plane's rows `stride` bytes apart. Nothing
// outside those sizes is read.
struct Planes420 {
  const uint8_t* y = nullptr;
  const uint8_t* cb = nullptr;
  const uint8_t* cr = nullptr;
  int width = 0;
  int height = 0;
  int yStride = 0;
  int cStride = 0;
};

// A baseline JPEG with 4:2:0 chroma at quality 1 to 100 (the common 1 to 100 scale).
base::Result<std::string> EncodeJPEG(const Pixels& pixels, int quality);
base::Result<std::string> EncodeJPEG(const Planes420& planes, int quality);

}  // namespace corvantis::image
