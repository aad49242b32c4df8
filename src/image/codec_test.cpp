// The picture codecs on fixtures written here: PNGs by libspng's encoder, GIFs by giflib's,
// JPEGs by the codec itself; headers that announce huge pictures are written by hand.
#include "image/codec.h"

#include <gtest/gtest.h>

#include <gif_lib.h>
#include <spng.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace corvantis::image {
namespace {

using Bytes = std::vector<uint8_t>;

// ---- Fixture writers ----

struct PNGSpec {
  // Pixel width and height as written into the IHDR.
  uint32_t width;
  uint32_t height;
  uint8_t bitDepth;
  // PNG colour type as in the standard: 0 grey, 2 RGB, 3 palette, 6 RGBA.
  uint8_t colorType;
  bool interlaced;
  Bytes raw;                           // rows in the PNG's own format (16-bit samples host-endian)
  // Entries beyond the palette's own count are left zero by the encoder's spng_plte.
  std::vector<spng_plte_entry> plte;   // colour type 3
  std::vector<uint8_t> trnsIndexed;    // colour type 3
};

// Builds a PNG in memory with libspng's encoder. Failures are recorded as test expectations rather
// than returned, so a broken fixture still yields some bytes.
std::string writePNG(const PNGSpec& s) {
  spng_ctx* enc = spng_ctx_new(SPNG_CTX_ENCODER);
  EXPECT_NE(enc, nullptr);
  spng_set_option(enc, SPNG_ENCODE_TO_BUFFER, 1);
  // The two zeros are the compression and filter methods, 0 being the only ones PNG defines. The
  // last field is the Adam7 interlace flag.
  spng_ihdr ihdr{s.width, s.height, s.bitDepth, s.colorType, 0, 0, static_cast<uint8_t>(s.interlaced ? 1 : 0)};
  EXPECT_EQ(spng_set_ihdr(enc, &ihdr), 0);
  if (!s.plte.empty()) {
    spng_plte plte{};
    plte.n_entries = static_cast<uint32_t>(s.plte.size());
    for (size_t i = 0; i < s.plte.size(); ++i) plte.entries[i] = s.plte[i];
    EXPECT_EQ(spng_set_plte(enc, &plte), 0);
  }
  if (!s.trnsIndexed.empty()) {
    spng_trns trns{};
    trns.n_type3_entries = static_cast<uint32_t>(s.trnsIndexed.size());
    for (size_t i = 0; i < s.trnsIndexed.size(); ++i) trns.type3_alpha[i] = s.trnsIndexed[i];
    EXPECT_EQ(spng_set_trns(enc, &trns), 0);
  }
  // SPNG_FMT_PNG means raw is already laid out in the IHDR's own format, so it is written without
  // conversion. FINALIZE writes the IEND chunk.
  int err = spng_encode_image(enc, s.raw.data(), s.raw.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  EXPECT_EQ(err, 0) << spng_strerror(err);
  size_t len = 0;
  // The encoder's buffer belongs to the caller after this call, hence the std::free once it is
  // copied out.
  void* buf = spng_get_png_buffer(enc, &len, &err);
  std::string out(static_cast<const char*>(buf), len);
  std::free(buf);
  spng_ctx_free(enc);
  return out;
}

// screen* is the logical screen; left, top, w and h place the single frame on it, and may extend
// past the screen.
struct GIFSpec {
  int screenW, screenH;
  std::vector<GifColorType> global;  // empty: none
  int left, top, w, h;
  bool interlaced;
  std::vector<GifColorType> local;  // empty: none
  int transparent;                  // -1: none
  Bytes indices;                    // w × h, rows top to bottom
};

// giflib's output callback appends each block to the std::string passed as UserData to EGifOpen,
// and returns len to report a full write.
int appendGIF(GifFileType* gif, const GifByteType* bytes, int len) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(len));
  return len;
}

std::string writeGIF(const GIFSpec& s) {
  std::string out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, appendGIF, &err);
  EXPECT_NE(gif, nullptr);
  // Forces the GIF89a header, which the graphics control extension written below needs.
  EGifSetGifVersion(gif, true);
  auto map = [](const std::vector<GifColorType>& c) {
    // An empty colour list yields no table rather than an empty one.
    return c.empty() ? nullptr : GifMakeMapObject(static_cast<int>(c.size()), c.data());
  };
  ColorMapObject* global = map(s.global);
  ColorMapObject* local = map(s.local);
  // A colour resolution of 8 and background index 0; the background index is not used by the
  // expected pixels.
  EXPECT_EQ(EGifPutScreenDesc(gif, s.screenW, s.screenH, 8, 0, global), GIF_OK);
  if (s.transparent >= 0) {
    // A graphics control extension body: packed flags whose low bit marks a transparent colour, a
    // two-byte delay of zero, then the transparent index.
    const uint8_t gcb[4] = {0x01, 0, 0, static_cast<uint8_t>(s.transparent)};
    EXPECT_EQ(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, gcb), GIF_OK);
  }
  EXPECT_EQ(EGifPutImageDesc(gif, s.left, s.top, s.w, s.h, s.interlaced, local), GIF_OK);
  std::vector<int> rows;
  // For an interlaced frame the lines are written in the four pass orders. Passes start at rows 0,
  // 4, 2 and 1 with steps 8, 8, 4 and 2. For h = 10 the order is 0 8 4 2 6 1 3 5 7 9.
  if (s.interlaced) {
    for (int start : {0, 4, 2, 1}) {
      for (int y = start; y < s.h; y += (start == 0 || start == 4) ? 8 : (start == 2 ? 4 : 2)) rows.push_back(y);
    }
  } else {
    for (int y = 0; y < s.h; ++y) rows.push_back(y);
  }
  for (int y : rows) {
    // Copies row y of the w × h index grid, whatever position it takes in the write order.
    Bytes line(s.indices.begin() + y * s.w, s.indices.begin() + (y + 1) * s.w);
    EXPECT_EQ(EGifPutLine(gif, line.data(), s.w), GIF_OK);
  }
  EXPECT_EQ(EGifCloseFile(gif, &err), GIF_OK);
  GifFreeMapObject(global);
  GifFreeMapObject(local);
  return out;
}

// A smooth picture: red across, green down, blue along the diagonal.
Bytes smoothRGBA(int w, int h) {
  // Every value is an integer ramp from 0 to 255. The std::max(1, …) keeps one-pixel sizes from
  // dividing by zero; for w = 1 the red channel stays 0.
  Bytes px(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = static_cast<uint8_t>(x * 255 / std::max(1, w - 1));
      p[1] = static_cast<uint8_t>(y * 255 / std::max(1, h - 1));
      // The blue channel reaches 255 only at the bottom-right pixel, where x + y = w + h − 2.
      p[2] = static_cast<uint8_t>((x + y) * 255 / std::max(1, w + h - 2));
      p[3] = 255;
    }
  }
  return px;
}

// Peak signal-to-noise ratio over the colour channels of two RGBA pictures.
double psnrRGB(const Bytes& a, const std::vector<uint8_t>& b) {
  EXPECT_EQ(a.size(), b.size());
  double sum = 0;
  size_t n = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (i % 4 == 3) continue;
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
    ++n;
  }
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

// Rows are packed tightly, 4 × w bytes apart. A failed encode records a test failure and returns
// an empty string.
std::string encodeSmooth(int w, int h, int quality) {
  const Bytes px = smoothRGBA(w, h);
  auto jpeg = EncodeJPEG(Pixels{px.data(), w, h, static_cast<size_t>(w) * 4, Order::kRGBA}, quality);
  EXPECT_TRUE(jpeg.has_value()) << (jpeg ? "" : jpeg.error().message());
  return jpeg ? *jpeg : std::string();
}

// Bitwise reflected CRC-32, the checksum PNG chunks carry. 0u − (c & 1) is all ones when the low
// bit is set, so the polynomial is XORed in only then.
uint32_t crc32(std::string_view bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return c ^ 0xFFFFFFFFu;
}

// Four bytes, most significant first, as PNG stores lengths, sizes and CRCs.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The length field counts only the body, while the CRC covers the type and the body.
std::string chunk(std::string_view type, std::string_view body) {
  std::string typed = std::string(type) + std::string(body);
  return be32(static_cast<uint32_t>(body.size())) + typed + be32(crc32(typed));
}

// A PNG of about 100 bytes whose header announces w × h RGBA pixels.
std::string hugePNG(uint32_t w, uint32_t h) {
  // The IDAT body is 40 filler bytes, so a decode that passes the size check still fails on its
  // data. The size check alone decides whether kTooLarge is given.
  std::string ihdr = be32(w) + be32(h) + std::string("\x08\x06\x00\x00\x00", 5);
  std::string idat(40, '\x01');
  return std::string("\x89PNG\r\n\x1A\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", "");
}

// A real JPEG whose frame header is changed to announce w × h.
std::string jpegAnnouncing(int w, int h) {
  // Rewrites the baseline frame header. After the marker come a two-byte length and a one-byte
  // precision, so height sits at offsets 5–6 and width at 7–8, each big-endian. The scan data
  // still codes 16 × 16.
  std::string jpeg = encodeSmooth(16, 16, 80);
  const size_t sof = jpeg.find("\xFF\xC0");
  EXPECT_NE(sof, std::string::npos);
  jpeg[sof + 5] = static_cast<char>(h >> 8);
  jpeg[sof + 6] = static_cast<char>(h & 0xFF);
  jpeg[sof + 7] = static_cast<char>(w >> 8);
  jpeg[sof + 8] = static_cast<char>(w & 0xFF);
  return jpeg;
}

// A GIF of a 4 × 4 screen whose first frame announces w × h, with a little picture data.
std::string gifFrameAnnouncing(int w, int h) {
  std::string g("GIF89a\x04\x00\x04\x00\x81\x00\x00", 13);  // screen, a global table of 4 colours
  g += std::string(12, '\x7F');
  g += std::string("\x2C\x00\x00\x00\x00", 5);  // image descriptor at (0, 0)
  // GIF stores the frame's width and height low byte first.
  g += {static_cast<char>(w & 0xFF), static_cast<char>(w >> 8), static_cast<char>(h & 0xFF), static_cast<char>(h >> 8)};
  g += std::string("\x00\x02\x02\x44\x01\x00\x3B", 7);  // no local table; code size 2; one block
  return g;
}

// Index 0 red, 1 green, 2 blue, 3 white; the GIF cases below read their expected pixels from this
// table.
const std::vector<GifColorType> kFour = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};

// ---- Decoding ----

struct DecodeCase {
  const char* name;
  std::string bytes;
  Format format;
  int width, height;
  Bytes rgba;
};

std::vector<DecodeCase> decodeCases() {
  std::vector<DecodeCase> cases;
  // Colour type 6 at 8 bits already is RGBA, so the bytes come through unchanged.
  cases.push_back({"png rgba8",
                   writePNG({2, 2, 8, 6, false, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, {}, {}}),
                   Format::kPNG, 2, 2,
                   {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}});
  // Rows of a colour PNG begin with their own bytes: 2 × 1 pixels of RGB.
  cases.push_back({"png rgb8", writePNG({2, 1, 8, 2, false, {10, 20, 30, 40, 50, 60}, {}, {}}), Format::kPNG, 2, 1,
                   {10, 20, 30, 255, 40, 50, 60, 255}});
  // Grey samples are copied to R, G and B with alpha 255.
  cases.push_back({"png gray8", writePNG({3, 1, 8, 0, false, {0, 128, 255}, {}, {}}), Format::kPNG, 3, 1,
                   {0, 0, 0, 255, 128, 128, 128, 255, 255, 255, 255, 255}});
  {
    // 16-bit samples of v × 257 come out as v.
    Bytes raw;
    // Each sample is copied in host byte order, as PNGSpec::raw requires. 7 × 257 = 1799 is
    // 0x0707, so taking the high byte gives back 7.
    for (uint16_t v : {uint16_t(7 * 257), uint16_t(200 * 257), uint16_t(33 * 257), uint16_t(255 * 257)}) {
      uint8_t b[2];
      std::memcpy(b, &v, 2);
      raw.insert(raw.end(), b, b + 2);
    }
    cases.push_back({"png rgba16", writePNG({1, 1, 16, 6, false, raw, {}, {}}), Format::kPNG, 1, 1,
                     {7, 200, 33, 255}});
  }
  // Four pixels of two bits each in one byte: indices 0, 1, 2, 3; index 1 half transparent.
  cases.push_back({"png palette with transparency",
                   writePNG({4, 1, 2, 3, false, {0b00'01'10'11}, {{9, 8, 7, 0}, {1, 2, 3, 0}, {4, 5, 6, 0}, {0, 0, 0, 0}},
                             {255, 128}}),
                   Format::kPNG, 4, 1, {9, 8, 7, 255, 1, 2, 3, 128, 4, 5, 6, 255, 0, 0, 0, 255}});
  {
    const Bytes px = smoothRGBA(9, 7);
    // An interlaced PNG must decode to exactly the pixels it was written from.
    cases.push_back({"png interlaced", writePNG({9, 7, 8, 6, true, px, {}, {}}), Format::kPNG, 9, 7, px});
  }
  cases.push_back({"gif 2x2 global colours", writeGIF({2, 2, kFour, 0, 0, 2, 2, false, {}, -1, {0, 1, 2, 3}}),
                   Format::kGIF, 2, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255}});
  // Index 1 would be green, but as the transparent index it comes out as 0, 0, 0, 0; index 3 stays
  // opaque white.
  cases.push_back({"gif transparent index", writeGIF({2, 1, kFour, 0, 0, 2, 1, false, {}, 1, {3, 1}}), Format::kGIF,
                   2, 1, {255, 255, 255, 255, 0, 0, 0, 0}});
  // The frame's local table wins over the global one: index 1 is {4, 5, 6}, not green.
  cases.push_back({"gif local colours", writeGIF({1, 1, kFour, 0, 0, 1, 1, false, {{1, 2, 3}, {4, 5, 6}}, -1, {1}}),
                   Format::kGIF, 1, 1, {4, 5, 6, 255}});
  // A 1 × 1 frame at (1, 1) of a 2 × 2 screen: the rest is clear.
  cases.push_back({"gif frame inside the screen", writeGIF({2, 2, kFour, 1, 1, 1, 1, false, {}, -1, {2}}),
                   Format::kGIF, 2, 2, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255}});
  // A 2 × 2 frame at (1, 0) of a 2 × 1 screen: only its top left pixel is on the screen.
  cases.push_back({"gif frame past the screen", writeGIF({2, 1, kFour, 1, 0, 2, 2, false, {}, -1, {1, 2, 3, 3}}),
                   Format::kGIF, 2, 1, {0, 0, 0, 0, 0, 255, 0, 255}});
  {
    // One column of 10 rows written in the four interlace passes; colour by row.
    Bytes idx = {0, 1, 2, 3, 0, 1, 2, 3, 0, 1};
    Bytes rgba;
    for (uint8_t i : idx) rgba.insert(rgba.end(), {kFour[i].Red, kFour[i].Green, kFour[i].Blue, 255});
    cases.push_back({"gif interlaced", writeGIF({1, 10, kFour, 0, 0, 1, 10, true, {}, -1, idx}), Format::kGIF, 1, 10,
                     rgba});
  }
  return cases;
}

// Probe and Decode must agree on format and size for every fixture. An ASSERT ends the whole test
// at the first case that fails.
TEST(ImageCodec, ProbeAndDecodeFixtures) {
  for (const auto& c : decodeCases()) {
    SCOPED_TRACE(c.name);
    auto info = Probe(c.bytes);
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_EQ(info->format, c.format);
    EXPECT_EQ(info->width, c.width);
    EXPECT_EQ(info->height, c.height);
    auto img = Decode(c.bytes, kMaxPixels);
    ASSERT_TRUE(img.has_value()) << img.error().message();
    EXPECT_EQ(img->width, c.width);
    EXPECT_EQ(img->height, c.height);
    EXPECT_EQ(img->rgba, c.rgba);
  }
}

// Each input is under 1 KiB, so a refusal can come only from sizes read in the headers and not
// from running out of data. The message is checked as well as the sentinel.
TEST(ImageCodec, HeadersOverTheCapAreRefusedBeforeDecoding) {
  const uint64_t kAny = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    std::string bytes;
    uint64_t cap;
  };
  // 4096 × 4097 is 4096 pixels over kMaxPixels; 65 × 64 = 4160 > 4096; 16 × 16 = 256 > 255.
  const std::vector<Case> cases = {
      {"png 100000 x 100000", hugePNG(100'000, 100'000), kMaxPixels},
      {"png one row over 4096 x 4096", hugePNG(4096, 4097), kMaxPixels},
      {"png over a small cap", hugePNG(65, 64), 64 * 64},
      {"jpeg 65000 x 65000", jpegAnnouncing(65'000, 65'000), kMaxPixels},
      {"jpeg over a small cap", jpegAnnouncing(16, 16), 255},
      {"gif screen 65535 x 65535", "GIF89a\xFF\xFF\xFF\xFF" + std::string(20, '\0'), kMaxPixels},
      {"gif frame 65535 x 65535 on a 4 x 4 screen", gifFrameAnnouncing(65535, 65535), kMaxPixels},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_LT(c.bytes.size(), 1024u);
    auto img = Decode(c.bytes, c.cap);
    ASSERT_FALSE(img.has_value());
    EXPECT_TRUE(img.error().Is(kTooLarge)) << img.error().message();
    EXPECT_EQ(img.error().message(), "picture too large");
  }
  // Without a cap, the largest PNG the format allows (2^31 - 1 on each side, nearly 2^64 bytes of
  // RGBA) is refused before any allocation is tried.
  auto img = Decode(hugePNG(0x7FFFFFFF, 0x7FFFFFFF), kAny);
  ASSERT_FALSE(img.has_value());
  EXPECT_NE(img.error().code(), "picture_no_memory") << img.error().message();
}

// 64 × 64 = 4096 and 16 × 16 = 256 each equal their cap exactly. The PNG's filler IDAT must then
// fail, if at all, for some reason other than kTooLarge.
TEST(ImageCodec, TheCapItselfIsAllowed) {
  // Exactly the cap passes the size check: what stops these is their data, not their size.
  for (const auto& [name, bytes, cap] : std::vector<std::tuple<const char*, std::string, uint64_t>>{
           {"png", hugePNG(64, 64), 64 * 64}, {"jpeg", encodeSmooth(16, 16, 80), 256}}) {
    SCOPED_TRACE(name);
    auto img = Decode(bytes, cap);
    if (!img) {
      EXPECT_FALSE(img.error().Is(kTooLarge)) << img.error().message();
    }
  }
}

// Probe and Decode must give the same error code. Bytes that match no format give picture_unknown;
// a recognised signature with a bad or missing header gives picture_invalid.
TEST(ImageCodec, HeadersThatAreNotPictures) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"empty", "", "picture_unknown"},
      {"text", "hello, world", "picture_unknown"},
      {"bmp", "BM\x36\x00\x00\x00\x00\x00", "picture_unknown"},
      {"png signature only", std::string("\x89PNG\r\n\x1A\n", 8), "picture_invalid"},
      {"png zero width", hugePNG(0, 5), "picture_invalid"},
      {"png width over 2^31 - 1", hugePNG(0x80000000u, 1), "picture_invalid"},
      {"jpeg scan before the frame header", std::string("\xFF\xD8\xFF\xDA\x00\x02\xFF\xD9", 8), "picture_invalid"},
      {"jpeg end before the frame header", std::string("\xFF\xD8\xFF\xD9", 4), "picture_invalid"},
      {"jpeg segment cut short", std::string("\xFF\xD8\xFF\xE0\x00", 5), "picture_invalid"},
      {"jpeg zero height", jpegAnnouncing(16, 0), "picture_invalid"},
      {"gif header cut short", "GIF89a\x01", "picture_invalid"},
      {"gif without size", std::string("GIF89a\x00\x00\x05\x00", 10), "picture_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = Probe(c.bytes);
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().code(), c.code) << info.error().message();
    auto img = Decode(c.bytes, kMaxPixels);
    ASSERT_FALSE(img.has_value());
    EXPECT_EQ(img.error().code(), c.code) << img.error().message();
  }
}

// One valid picture of each format, a few hundred bytes.
std::vector<std::pair<const char*, std::string>> smallPictures() {
  // The indices cycle 0, 3, 2, 1, and index 2 is transparent, so the GIF exercises transparency
  // too.
  Bytes idx(12 * 10);
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = static_cast<uint8_t>((i * 7) % 4);
  return {{"png", writePNG({12, 10, 8, 6, false, smoothRGBA(12, 10), {}, {}})},
          {"jpeg", encodeSmooth(12, 10, 75)},
          {"gif", writeGIF({12, 10, kFour, 0, 0, 12, 10, false, {}, 2, idx})}};
}

TEST(ImageCodec, TruncatedPicturesGiveErrors) {
  for (const auto& [name, bytes] : smallPictures()) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(Decode(bytes, kMaxPixels).has_value());
    // What may be missing and still leave the whole picture: PNG's IEND chunk and the last
    // IDAT chunk's CRC (the compressed stream's own checksum covers the pixels), GIF's
    // trailer byte. A JPEG needs its end marker.
    const size_t spare = std::string_view(name) == "png" ? 16 : std::string_view(name) == "gif" ? 1 : 0;
    // Every prefix from the empty one up to size − spare − 1 must give an error.
    for (size_t n = 0; n + spare < bytes.size(); ++n) {
      auto img = Decode(std::string_view(bytes).substr(0, n), kMaxPixels);
      EXPECT_FALSE(img.has_value()) << n << " of " << bytes.size() << " bytes";
    }
  }
}

// Each byte gets every bit flipped, its lowest bit flipped, and its highest bit flipped. The 64 ×
// 64 cap refuses damaged sizes above 4096 pixels. Any result that does decode must match Probe's
// size and hold exactly width × height × 4 bytes.
TEST(ImageCodec, DamagedPicturesNeverCrash) {
  for (const auto& [name, bytes] : smallPictures()) {
    SCOPED_TRACE(name);
    for (size_t i = 0; i < bytes.size(); ++i) {
      for (uint8_t mask : {uint8_t(0xFF), uint8_t(0x01), uint8_t(0x80)}) {
        std::string damaged = bytes;
        damaged[i] = static_cast<char>(damaged[i] ^ mask);
        auto img = Decode(damaged, 64 * 64);
        if (!img) continue;
        auto info = Probe(damaged);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(img->width, info->width);
        EXPECT_EQ(img->height, info->height);
        EXPECT_EQ(img->rgba.size(), size_t(img->width) * size_t(img->height) * 4);
      }
    }
  }
}

// ---- Encoding ----

// The sampling factors of the components in a JPEG's baseline frame header, or "" without one.
std::string baselineSampling(const std::string& jpeg) {
  const size_t sof = jpeg.find("\xFF\xC0");
  // Ten bytes are needed to reach the component count; a shorter or missing header gives an empty
  // string.
  if (sof == std::string::npos || sof + 10 > jpeg.size()) return "";
  const int n = static_cast<uint8_t>(jpeg[sof + 9]);
  std::string out;
  for (int c = 0; c < n && sof + 10 + c * 3 + 1 < jpeg.size(); ++c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%s%02x", c == 0 ? "" : " ", static_cast<uint8_t>(jpeg[sof + 10 + c * 3 + 1]));
    out += buf;
  }
  return out;
}

TEST(ImageCodec, EncodedJPEGDecodesCloseToTheSource) {
  // 17 × 9 and 1 × 1 are not multiples of the 16 × 16 blocks that 4:2:0 codes, so partial blocks
  // are exercised.
  for (auto [w, h] : {std::pair{64, 48}, std::pair{17, 9}, std::pair{1, 1}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const Bytes px = smoothRGBA(w, h);
    auto jpeg = EncodeJPEG(Pixels{px.data(), w, h, size_t(w) * 4, Order::kRGBA}, 90);
    ASSERT_TRUE(jpeg.has_value()) << jpeg.error().message();
    // Baseline, 4:2:0: Y sampled 2 × 2, Cb and Cr 1 × 1.
    EXPECT_EQ(baselineSampling(*jpeg), "22 11 11");
    auto info = Probe(*jpeg);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->format, Format::kJPEG);
    EXPECT_EQ(info->width, w);
    EXPECT_EQ(info->height, h);
    auto img = Decode(*jpeg, kMaxPixels);
    ASSERT_TRUE(img.has_value()) << img.error().message();
    EXPECT_GE(psnrRGB(px, img->rgba), 35.0);
    // A decoded JPEG has no alpha channel, so every alpha byte must be 255.
    for (size_t i = 3; i < img->rgba.size(); i += 4) ASSERT_EQ(img->rgba[i], 255);
  }
}

TEST(ImageCodec, BGRAWithPaddedRowsEncodesLikeItsRGBA) {
  const int w = 33, h = 21;
  const Bytes rgba = smoothRGBA(w, h);
  // Twelve bytes of padding after each row, filled with 0xEE, must not reach the output.
  const size_t stride = size_t(w) * 4 + 12;
  Bytes bgra(stride * h, 0xEE);  // the padding holds bytes that must not show
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint8_t* s = &rgba[(size_t(y) * w + x) * 4];
      uint8_t* d = &bgra[size_t(y) * stride + size_t(x) * 4];
      // Writes each pixel in B, G, R order, with a fourth byte of 0.
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
      d[3] = 0;  // a capture's fourth byte is not alpha
    }
  }
  auto fromRGBA = EncodeJPEG(Pixels{rgba.data(), w, h, size_t(w) * 4, Order::kRGBA}, 80);
  auto fromBGRA = EncodeJPEG(Pixels{bgra.data(), w, h, stride, Order::kBGRA}, 80);
  ASSERT_TRUE(fromRGBA.has_value());
  ASSERT_TRUE(fromBGRA.has_value()) << fromBGRA.error().message();
  // The BGRA input must produce a byte-identical JPEG to the packed RGBA one.
  EXPECT_EQ(*fromBGRA, *fromRGBA);
}

TEST(ImageCodec, PlanesEncodeToTheirPicture) {
  // Full-range YCbCr 4:2:0 planes of the smooth picture (odd size: the last chroma column
  // and row average the pixels inside), with padded rows.
  const int w = 31, h = 17, cw = (w + 1) / 2, ch = (h + 1) / 2;
  const int yStride = w + 3, cStride = cw + 5;
  const Bytes px = smoothRGBA(w, h);
  Bytes y(size_t(yStride) * h), cb(size_t(cStride) * ch), cr(size_t(cStride) * ch);
  auto at = [&](int xx, int yy, int c) { return double(px[(size_t(yy) * w + xx) * 4 + c]); };
  for (int j = 0; j < h; ++j) {
    for (int i = 0; i < w; ++i) {
      // Luma from the full-range formula, rounded to the nearest integer.
      y[size_t(j) * yStride + i] =
          static_cast<uint8_t>(std::lround(0.299 * at(i, j, 0) + 0.587 * at(i, j, 1) + 0.114 * at(i, j, 2)));
    }
  }
  for (int j = 0; j < ch; ++j) {
    for (int i = 0; i < cw; ++i) {
      double r = 0, g = 0, b = 0;
      int n = 0;
      for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
          // Skips neighbours past the picture's edge, so n counts 1, 2 or 4 pixels.
          if (2 * i + dx >= w || 2 * j + dy >= h) continue;
          r += at(2 * i + dx, 2 * j + dy, 0);
          g += at(2 * i + dx, 2 * j + dy, 1);
          b += at(2 * i + dx, 2 * j + dy, 2);
          ++n;
        }
      }
      r /= n, g /= n, b /= n;
      // Cb and Cr from the averaged RGB with the full-range formulas, centred on 128.
      cb[size_t(j) * cStride + i] = static_cast<uint8_t>(std::lround(128 - 0.168736 * r - 0.331264 * g + 0.5 * b));
      cr[size_t(j) * cStride + i] = static_cast<uint8_t>(std::lround(128 + 0.5 * r - 0.418688 * g - 0.081312 * b));
    }
  }
  auto jpeg = EncodeJPEG(Planes420{y.data(), cb.data(), cr.data(), w, h, yStride, cStride}, 90);
  ASSERT_TRUE(jpeg.has_value()) << jpeg.error().message();
  EXPECT_EQ(baselineSampling(*jpeg), "22 11 11");
  auto img = Decode(*jpeg, kMaxPixels);
  ASSERT_TRUE(img.has_value()) << img.error().message();
  ASSERT_EQ(img->width, w);
  ASSERT_EQ(img->height, h);
  // The tolerance is 30 dB, below the 35 dB required of encodes from RGBA.
  EXPECT_GE(psnrRGB(px, img->rgba), 30.0);
}

TEST(ImageCodec, LowerQualityGivesSmallerJPEG) {
  // The same source at quality 30 must come out smaller than at quality 95.
  EXPECT_LT(encodeSmooth(64, 64, 30).size(), encodeSmooth(64, 64, 95).size());
}

TEST(ImageCodec, EncodeRefusesBadInput) {
  const Bytes px(64 * 4, 0);
  const Bytes plane(64, 0);
  struct Case {
    const char* name;
    Pixels pixels;
    int quality;
  };
  // A JPEG stores each side in 16 bits, so 65536 is one too wide. A stride of 31 is under 4 × 8 =
  // 32. Every refusal uses the code picture_encode_failed.
  const std::vector<Case> cases = {
      {"quality 0", {px.data(), 8, 8, 32, Order::kRGBA}, 0},
      {"quality 101", {px.data(), 8, 8, 32, Order::kRGBA}, 101},
      {"no width", {px.data(), 0, 8, 32, Order::kRGBA}, 80},
      {"negative height", {px.data(), 8, -1, 32, Order::kRGBA}, 80},
      {"wider than a JPEG", {px.data(), 65536, 1, 65536 * 4, Order::kRGBA}, 80},
      {"rows shorter than the width", {px.data(), 8, 8, 31, Order::kBGRA}, 80},
      {"no pixels", {nullptr, 8, 8, 32, Order::kRGBA}, 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto jpeg = EncodeJPEG(c.pixels, c.quality);
    ASSERT_FALSE(jpeg.has_value());
    EXPECT_EQ(jpeg.error().code(), "picture_encode_failed");
  }
  for (const auto& [name, planes] : std::vector<std::pair<const char*, Planes420>>{
           {"chroma rows too short", {plane.data(), plane.data(), plane.data(), 8, 8, 8, 3}},
           {"no chroma", {plane.data(), nullptr, plane.data(), 8, 8, 8, 4}}}) {
    SCOPED_TRACE(name);
    auto jpeg = EncodeJPEG(planes, 80);
    ASSERT_FALSE(jpeg.has_value());
    EXPECT_EQ(jpeg.error().code(), "picture_encode_failed");
  }
}

}  // namespace
}  // namespace corvantis::image
