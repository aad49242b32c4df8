#include "image/codec.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "image/codec_lib.h"

namespace corvantis::image {
namespace {

constexpr std::string_view kCodeInvalid = "picture_invalid";
constexpr std::string_view kCodeEncode = "picture_encode_failed";

// The largest side a JPEG can declare.
constexpr int kMaxJPEGSide = 65535;
// How much of a PNG's ancillary chunks (text, colour profiles, unknown chunks) libspng may
// hold, each and in all. Pictures never need more; without a limit a small compressed
// chunk can claim a great deal of memory.
constexpr size_t kPNGChunkLimit = 8u << 20;

const uint8_t* data(std::string_view bytes) { return reinterpret_cast<const uint8_t*>(bytes.data()); }

uint32_t be16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }
uint32_t be32(const uint8_t* p) { return (be16(p) << 16) | be16(p + 2); }
uint32_t le16(const uint8_t* p) { return (uint32_t{p[1]} << 8) | p[0]; }

std::unexpected<base::Error> invalid(Format f, std::string_view what) {
  std::string name(FormatName(f));
  for (char& c : name) c = static_cast<char>(c - 'a' + 'A');
  return base::Fail(std::string(kCodeInvalid), name + ": " + std::string(what));
}

std::unexpected<base::Error> encodeFailed(std::string_view what) {
  return base::Fail(std::string(kCodeEncode), "JPEG: " + std::string(what));
}

// Whether a picture of w × h fits the caller's cap and this computer's memory.
bool fits(uint64_t w, uint64_t h, uint64_t maxPixels) {
  if (w == 0 || h == 0) return true;  // nothing to hold; refused elsewhere
  if (w > UINT32_MAX || h > UINT32_MAX) return false;
  const uint64_t pixels = w * h;  // both below 2^32: no overflow
  return pixels <= maxPixels && pixels <= SIZE_MAX / 4;
}

// The picture's pixel memory, zeroed (transparent black); only for sizes that passed `fits`.
base::Status allocate(Image& img, int w, int h) {
  img.width = w;
  img.height = h;
  try {
    img.rgba.assign(static_cast<size_t>(w) * static_cast<size_t>(h) * 4, 0);
  } catch (const std::bad_alloc&) {
    return base::Fail("picture_no_memory", "not enough memory for a picture of " + std::to_string(w) + " × " +
                                               std::to_string(h) + " pixels");
  }
  return base::Ok();
}

// ---- Headers ----

constexpr std::array<uint8_t, 8> kPNGSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

bool isPNG(std::string_view b) {
  return b.size() >= kPNGSignature.size() && std::memcmp(b.data(), kPNGSignature.data(), kPNGSignature.size()) == 0;
}
bool isGIF(std::string_view b) { return b.starts_with("GIF87a") || b.starts_with("GIF89a"); }
bool isJPEG(std::string_view b) { return b.size() >= 3 && b.starts_with("\xFF\xD8\xFF"); }

base::Result<Info> probePNG(std::string_view b) {
  // Signature, then the IHDR chunk: length, "IHDR", width, height (big-endian).
  if (b.size() < 24) return invalid(Format::kPNG, "the header is cut short");
  const uint8_t* p = data(b);
  if (std::memcmp(p + 12, "IHDR", 4) != 0) return invalid(Format::kPNG, "the first chunk is not IHDR");
  const uint32_t w = be32(p + 16);
  const uint32_t h = be32(p + 20);
  if (w == 0 || h == 0 || w > INT32_MAX || h > INT32_MAX) {
    return invalid(Format::kPNG, "bad size " + std::to_string(w) + " × " + std::to_string(h));
  }
  return Info{Format::kPNG, static_cast<int>(w), static_cast<int>(h)};
}

base::Result<Info> probeGIF(std::string_view b) {
  // "GIF8?a", then the logical screen's width and height (little-endian).
  if (b.size() < 10) return invalid(Format::kGIF, "the header is cut short");
  const uint32_t w = le16(data(b) + 6);
  const uint32_t h = le16(data(b) + 8);
  if (w == 0 || h == 0) return invalid(Format::kGIF, "the screen has no size");
  return Info{Format::kGIF, static_cast<int>(w), static_cast<int>(h)};
}

// Whether a marker starts a frame header (SOF0 to SOF15 but DHT, JPG and DAC).
bool isFrameHeader(uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

base::Result<Info> probeJPEG(std::string_view b) {
  const uint8_t* p = data(b);
  const size_t n = b.size();
  size_t i = 2;  // after SOI
  for (;;) {
    // The next marker: bytes other than FF are skipped as the decoder skips them, and
    // any number of FF fill bytes may come before the marker's code.
    while (i < n && p[i] != 0xFF) ++i;
    while (i < n && p[i] == 0xFF) ++i;
    if (i >= n) return invalid(Format::kJPEG, "no frame header before the end");
    const uint8_t m = p[i++];
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;  // markers without a length
    if (m == 0xD8 || m == 0xD9 || m == 0xDA) return invalid(Format::kJPEG, "no frame header before the scan");
    if (i + 2 > n) return invalid(Format::kJPEG, "a segment is cut short");
    const size_t len = be16(p + i);
    if (len < 2) return invalid(Format::kJPEG, "a segment has a bad length");
    if (isFrameHeader(m)) {
      // Length, precision, height, width.
      if (len < 8 || i + 7 > n) return invalid(Format::kJPEG, "the frame header is cut short");
      const uint32_t h = be16(p + i + 3);
      const uint32_t w = be16(p + i + 5);
      if (w == 0 || h == 0) return invalid(Format::kJPEG, "the frame has no size");
      return Info{Format::kJPEG, static_cast<int>(w), static_cast<int>(h)};
    }
    i += len;
  }
}

// ---- PNG ----

class spngContext {
 public:
  spngContext(const SpngLib& lib, spng_ctx* ctx) : lib_(lib), ctx_(ctx) {}
  ~spngContext() {
    if (ctx_ != nullptr) lib_.ctx_free(ctx_);
  }
  spngContext(const spngContext&) = delete;
  spngContext& operator=(const spngContext&) = delete;
  spng_ctx* get() const { return ctx_; }

 private:
  const SpngLib& lib_;
  spng_ctx* ctx_;
};

base::Result<Image> decodePNG(std::string_view b, uint64_t maxPixels) {
  auto lib = Spng();
  if (!lib) return base::Fail(lib.error());
  const SpngLib& s = **lib;
  spngContext ctx(s, s.ctx_new(0));
  if (ctx.get() == nullptr) return invalid(Format::kPNG, "out of memory");
  auto failed = [&](int err) { return invalid(Format::kPNG, s.strerror(err)); };
  if (int err = s.set_chunk_limits(ctx.get(), kPNGChunkLimit, kPNGChunkLimit); err != 0) return failed(err);
  if (int err = s.set_png_buffer(ctx.get(), b.data(), b.size()); err != 0) return failed(err);
  spng_ihdr ihdr{};
  if (int err = s.get_ihdr(ctx.get(), &ihdr); err != 0) return failed(err);
  if (!fits(ihdr.width, ihdr.height, maxPixels)) return base::Fail(kTooLarge);
  size_t len = 0;
  if (int err = s.decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &len); err != 0) return failed(err);
  const int w = static_cast<int>(ihdr.width);
  const int h = static_cast<int>(ihdr.height);
  if (len != static_cast<size_t>(w) * static_cast<size_t>(h) * 4) return invalid(Format::kPNG, "unexpected size");
  Image img;
  if (auto ok = allocate(img, w, h); !ok) return base::Fail(ok.error());
  if (int err = s.decode_image(ctx.get(), img.rgba.data(), len, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS); err != 0) {
    return failed(err);
  }
  return img;
}

// ---- JPEG ----

class tjHandle {
 public:
  tjHandle(const TurboLib& lib, tjhandle h) : lib_(lib), h_(h) {}
  ~tjHandle() {
    if (h_ != nullptr) lib_.destroy(h_);
  }
  tjHandle(const tjHandle&) = delete;
  tjHandle& operator=(const tjHandle&) = delete;
  tjhandle get() const { return h_; }
  std::string error() const {
    const char* text = lib_.error_str2(h_);
    return text != nullptr && *text != '\0' ? std::string(text) : std::string("unknown error");
  }

 private:
  const TurboLib& lib_;
  tjhandle h_;
};

// A buffer TurboJPEG allocated.
class tjBuffer {
 public:
  explicit tjBuffer(const TurboLib& lib) : lib_(lib) {}
  ~tjBuffer() {
    if (p != nullptr) lib_.free(p);
  }
  tjBuffer(const tjBuffer&) = delete;
  tjBuffer& operator=(const tjBuffer&) = delete;
  unsigned char* p = nullptr;
  unsigned long size = 0;

 private:
  const TurboLib& lib_;
};

base::Result<Image> decodeJPEG(std::string_view b, uint64_t maxPixels) {
  if (b.size() > ULONG_MAX) return base::Fail(kTooLarge);
  auto lib = Turbo();
  if (!lib) return base::Fail(lib.error());
  const TurboLib& t = **lib;
  tjHandle tj(t, t.init_decompress());
  if (tj.get() == nullptr) return invalid(Format::kJPEG, tj.error());
  const auto* src = data(b);
  const auto size = static_cast<unsigned long>(b.size());
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (t.decompress_header3(tj.get(), src, size, &w, &h, &subsamp, &colorspace) != 0) {
    return invalid(Format::kJPEG, tj.error());
  }
  if (w <= 0 || h <= 0) return invalid(Format::kJPEG, "the frame has no size");
  if (!fits(static_cast<uint64_t>(w), static_cast<uint64_t>(h), maxPixels)) return base::Fail(kTooLarge);
  Image img;
  if (auto ok = allocate(img, w, h); !ok) return base::Fail(ok.error());
  // A damaged or cut picture stops at the library's first warning instead of being patched
  // up with grey; progressive pictures get at most the library's limit of scans.
  const int flags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;
  if (t.decompress2(tj.get(), src, size, img.rgba.data(), w, w * 4, h, TJPF_RGBA, flags) != 0) {
    return invalid(Format::kJPEG, tj.error());
  }
  return img;
}

// ---- GIF ----

struct gifSource {
  const uint8_t* p;
  size_t n;
  size_t at = 0;
};

int readGIF(GifFileType* gif, GifByteType* out, int len) {
  auto* src = static_cast<gifSource*>(gif->UserData);
  if (len <= 0) return 0;
  const size_t k = std::min(static_cast<size_t>(len), src->n - src->at);
  if (k > 0) std::memcpy(out, src->p + src->at, k);
  src->at += k;
  return static_cast<int>(k);
}

class gifFile {
 public:
  gifFile(const GifLib& lib, GifFileType* gif) : lib_(lib), gif_(gif) {}
  ~gifFile() {
    if (gif_ != nullptr) {
      int err = 0;
      lib_.close(gif_, &err);
    }
  }
  gifFile(const gifFile&) = delete;
  gifFile& operator=(const gifFile&) = delete;
  GifFileType* get() const { return gif_; }

 private:
  const GifLib& lib_;
  GifFileType* gif_;
};

std::string gifText(const GifLib& g, int err) {
  const char* text = g.error_string(err);
  return text != nullptr ? std::string(text) : "error " + std::to_string(err);
}

// Draws the first frame, whose descriptor was just read, onto the screen.
base::Result<Image> drawGIFFrame(const GifLib& g, GifFileType* gif, int transparent, uint64_t maxPixels) {
  const GifImageDesc& d = gif->Image;
  if (d.Width <= 0 || d.Height <= 0) return invalid(Format::kGIF, "the first frame is empty");
  // The frame is decoded a row at a time, but its whole area is read: it must fit the cap.
  if (!fits(static_cast<uint64_t>(d.Width), static_cast<uint64_t>(d.Height), maxPixels)) {
    return base::Fail(kTooLarge);
  }
  const ColorMapObject* colours = d.ColorMap != nullptr ? d.ColorMap : gif->SColorMap;
  if (colours == nullptr || colours->Colors == nullptr) return invalid(Format::kGIF, "no colour table");
  Image img;
  if (auto ok = allocate(img, gif->SWidth, gif->SHeight); !ok) return base::Fail(ok.error());
  std::vector<GifPixelType> line(static_cast<size_t>(d.Width));
  auto drawRow = [&](int y) -> base::Status {
    if (g.get_line(gif, line.data(), d.Width) == GIF_ERROR) return invalid(Format::kGIF, gifText(g, gif->Error));
    const long sy = static_cast<long>(d.Top) + y;
    if (sy < 0 || sy >= img.height) return base::Ok();
    uint8_t* row = img.rgba.data() + static_cast<size_t>(sy) * static_cast<size_t>(img.width) * 4;
    for (int x = 0; x < d.Width; ++x) {
      const long sx = static_cast<long>(d.Left) + x;
      if (sx < 0) continue;
      if (sx >= img.width) break;
      const int index = line[static_cast<size_t>(x)];
      // The transparent index, and an index past the colour table, leave the pixel clear.
      if (index == transparent || index >= colours->ColorCount) continue;
      const GifColorType& c = colours->Colors[index];
      uint8_t* px = row + static_cast<size_t>(sx) * 4;
      px[0] = c.Red;
      px[1] = c.Green;
      px[2] = c.Blue;
      px[3] = 255;
    }
    return base::Ok();
  };
  if (d.Interlace) {
    // The four passes of an interlaced GIF: every 8th row from 0, every 8th from 4, every
    // 4th from 2, every 2nd from 1.
    constexpr std::array<std::array<int, 2>, 4> kPasses = {{{0, 8}, {4, 8}, {2, 4}, {1, 2}}};
    for (const auto& [start, step] : kPasses) {
      for (int y = start; y < d.Height; y += step) {
        if (auto ok = drawRow(y); !ok) return base::Fail(ok.error());
      }
    }
  } else {
    for (int y = 0; y < d.Height; ++y) {
      if (auto ok = drawRow(y); !ok) return base::Fail(ok.error());
    }
  }
  return img;
}

base::Result<Image> decodeGIF(std::string_view b, uint64_t maxPixels) {
  auto lib = Gif();
  if (!lib) return base::Fail(lib.error());
  const GifLib& g = **lib;
  gifSource src{data(b), b.size()};
  int err = 0;
  gifFile gif(g, g.open(&src, readGIF, &err));
  if (gif.get() == nullptr) return invalid(Format::kGIF, gifText(g, err));
  if (gif.get()->SWidth <= 0 || gif.get()->SHeight <= 0) return invalid(Format::kGIF, "the screen has no size");
  if (!fits(static_cast<uint64_t>(gif.get()->SWidth), static_cast<uint64_t>(gif.get()->SHeight), maxPixels)) {
    return base::Fail(kTooLarge);
  }
  int transparent = -1;  // from the graphic control extension before the first frame
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (g.get_record_type(gif.get(), &type) == GIF_ERROR) return invalid(Format::kGIF, gifText(g, gif.get()->Error));
    switch (type) {
      case EXTENSION_RECORD_TYPE: {
        int code = 0;
        GifByteType* block = nullptr;
        if (g.get_extension(gif.get(), &code, &block) == GIF_ERROR) {
          return invalid(Format::kGIF, gifText(g, gif.get()->Error));
        }
        // A graphic control block: its size (4), flags (bit 0: a transparent index is
        // given), the delay (2 bytes), the transparent index.
        if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
          transparent = (block[1] & 0x01) != 0 ? block[4] : -1;
        }
        while (block != nullptr) {
          if (g.get_extension_next(gif.get(), &block) == GIF_ERROR) {
            return invalid(Format::kGIF, gifText(g, gif.get()->Error));
          }
        }
        break;
      }
      case IMAGE_DESC_RECORD_TYPE:
        if (g.get_image_desc(gif.get()) == GIF_ERROR) return invalid(Format::kGIF, gifText(g, gif.get()->Error));
        return drawGIFFrame(g, gif.get(), transparent, maxPixels);
      case TERMINATE_RECORD_TYPE:
        return invalid(Format::kGIF, "no picture before the end");
      default:
        return invalid(Format::kGIF, "an unknown record");
    }
  }
}

// ---- JPEG encoding ----

base::Result<std::string> finishJPEG(const tjBuffer& out) {
  if (out.p == nullptr || out.size == 0) return encodeFailed("no output");
  return std::string(reinterpret_cast<const char*>(out.p), out.size);
}

base::Status checkEncode(int w, int h, int quality) {
  if (w <= 0 || h <= 0 || w > kMaxJPEGSide || h > kMaxJPEGSide) {
    return encodeFailed("bad size " + std::to_string(w) + " × " + std::to_string(h));
  }
  if (quality < 1 || quality > 100) return encodeFailed("quality " + std::to_string(quality) + " is not 1 to 100");
  return base::Ok();
}

}  // namespace

std::string_view FormatName(Format f) {
  switch (f) {
    case Format::kPNG:
      return "png";
    case Format::kJPEG:
      return "jpeg";
    case Format::kGIF:
      return "gif";
  }
  return "png";
}

base::Result<Info> Probe(std::string_view bytes) {
  if (isPNG(bytes)) return probePNG(bytes);
  if (isJPEG(bytes)) return probeJPEG(bytes);
  if (isGIF(bytes)) return probeGIF(bytes);
  return base::Fail(kUnknownFormat);
}

base::Result<Image> Decode(std::string_view bytes, uint64_t maxPixels) {
  // The headers' size is checked before any library sees the picture; each decoder checks
  // the size its library reads again before it takes the pixel memory.
  auto info = Probe(bytes);
  if (!info) return base::Fail(info.error());
  if (!fits(static_cast<uint64_t>(info->width), static_cast<uint64_t>(info->height), maxPixels)) {
    return base::Fail(kTooLarge);
  }
  switch (info->format) {
    case Format::kPNG:
      return decodePNG(bytes, maxPixels);
    case Format::kJPEG:
      return decodeJPEG(bytes, maxPixels);
    case Format::kGIF:
      return decodeGIF(bytes, maxPixels);
  }
  return base::Fail(kUnknownFormat);
}

base::Result<std::string> EncodeJPEG(const Pixels& px, int quality) {
  if (auto ok = checkEncode(px.width, px.height, quality); !ok) return base::Fail(ok.error());
  if (px.data == nullptr) return encodeFailed("no pixels");
  if (px.stride < static_cast<size_t>(px.width) * 4 || px.stride > static_cast<size_t>(INT_MAX)) {
    return encodeFailed("bad row stride " + std::to_string(px.stride));
  }
  auto lib = Turbo();
  if (!lib) return base::Fail(lib.error());
  const TurboLib& t = **lib;
  tjHandle tj(t, t.init_compress());
  if (tj.get() == nullptr) return encodeFailed(tj.error());
  tjBuffer out(t);
  const int format = px.order == Order::kBGRA ? TJPF_BGRX : TJPF_RGBX;
  if (t.compress2(tj.get(), px.data, px.width, static_cast<int>(px.stride), px.height, format, &out.p, &out.size,
                  TJSAMP_420, quality, 0) != 0) {
    return encodeFailed(tj.error());
  }
  return finishJPEG(out);
}

base::Result<std::string> EncodeJPEG(const Planes420& pl, int quality) {
  if (auto ok = checkEncode(pl.width, pl.height, quality); !ok) return base::Fail(ok.error());
  if (pl.y == nullptr || pl.cb == nullptr || pl.cr == nullptr) return encodeFailed("no planes");
  if (pl.yStride < pl.width || pl.cStride < (pl.width + 1) / 2) {
    return encodeFailed("bad plane strides " + std::to_string(pl.yStride) + " and " + std::to_string(pl.cStride));
  }
  auto lib = Turbo();
  if (!lib) return base::Fail(lib.error());
  const TurboLib& t = **lib;
  tjHandle tj(t, t.init_compress());
  if (tj.get() == nullptr) return encodeFailed(tj.error());
  // The library reads the Y plane to even width and height, a column and a row past an odd
  // picture: such a plane is copied with its last column and row repeated.
  const int pw = (pl.width + 1) & ~1;
  const int ph = (pl.height + 1) & ~1;
  const uint8_t* y = pl.y;
  int yStride = pl.yStride;
  std::vector<uint8_t> padded;
  if (pw != pl.width || ph != pl.height) {
    padded.resize(static_cast<size_t>(pw) * static_cast<size_t>(ph));
    for (int r = 0; r < ph; ++r) {
      const uint8_t* src = pl.y + static_cast<size_t>(std::min(r, pl.height - 1)) * static_cast<size_t>(pl.yStride);
      uint8_t* dst = padded.data() + static_cast<size_t>(r) * static_cast<size_t>(pw);
      std::memcpy(dst, src, static_cast<size_t>(pl.width));
      if (pw != pl.width) dst[pw - 1] = dst[pl.width - 1];
    }
    y = padded.data();
    yStride = pw;
  }
  tjBuffer out(t);
  const unsigned char* planes[3] = {y, pl.cb, pl.cr};
  const int strides[3] = {yStride, pl.cStride, pl.cStride};
  if (t.compress_from_yuv_planes(tj.get(), planes, pl.width, strides, pl.height, TJSAMP_420, &out.p, &out.size,
                                 quality, 0) != 0) {
    return encodeFailed(tj.error());
  }
  return finishJPEG(out);
}

}  // namespace corvantis::image
