// The functions of the three picture libraries the codecs call, one table per library. On
// Linux and the other POSIX systems each library is loaded when a picture of its kind is
// first decoded or encoded, so that the roles that never touch a picture (version, help, the
// host's local clients) never load them; on Windows the tables point at the linked libraries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <gif_lib.h>
#include <spng.h>
#include <turbojpeg.h>

#include "base/error.h"

namespace corvantis::image {

// libspng: PNG decoding.
struct SpngLib {
  spng_ctx* (*ctx_new)(int flags);
  void (*ctx_free)(spng_ctx* ctx);
  int (*set_png_buffer)(spng_ctx* ctx, const void* buf, size_t size);
  int (*set_image_limits)(spng_ctx* ctx, uint32_t width, uint32_t height);
  int (*set_chunk_limits)(spng_ctx* ctx, size_t chunk_size, size_t cache_size);
  int (*get_ihdr)(spng_ctx* ctx, spng_ihdr* ihdr);
  int (*decoded_image_size)(spng_ctx* ctx, int fmt, size_t* len);
  int (*decode_image)(spng_ctx* ctx, void* out, size_t len, int fmt, int flags);
  const char* (*strerror)(int err);
};

// libturbojpeg: JPEG decoding and encoding (its long-standing 2.x interface, which 3.x keeps).
struct TurboLib {
  tjhandle (*init_compress)();
  tjhandle (*init_decompress)();
  int (*destroy)(tjhandle handle);
  int (*compress2)(tjhandle handle, const unsigned char* src, int width, int pitch, int height, int pixelFormat,
                   unsigned char** jpeg, unsigned long* jpegSize, int subsamp, int quality, int flags);
  int (*compress_from_yuv_planes)(tjhandle handle, const unsigned char** planes, int width, const int* strides,
                                  int height, int subsamp, unsigned char** jpeg, unsigned long* jpegSize,
                                  int quality, int flags);
  int (*decompress_header3)(tjhandle handle, const unsigned char* jpeg, unsigned long jpegSize, int* width,
                            int* height, int* subsamp, int* colorspace);
  int (*decompress2)(tjhandle handle, const unsigned char* jpeg, unsigned long jpegSize, unsigned char* dst,
                     int width, int pitch, int height, int pixelFormat, int flags);
  void (*free)(unsigned char* buffer);
  char* (*error_str2)(tjhandle handle);
};

// giflib: GIF decoding, a frame at a time.
struct GifLib {
  GifFileType* (*open)(void* user, InputFunc read, int* error);
  int (*close)(GifFileType* gif, int* error);
  int (*get_record_type)(GifFileType* gif, GifRecordType* type);
  int (*get_image_desc)(GifFileType* gif);
  int (*get_line)(GifFileType* gif, GifPixelType* line, int length);
  int (*get_extension)(GifFileType* gif, int* code, GifByteType** block);
  int (*get_extension_next)(GifFileType* gif, GifByteType** block);
  const char* (*error_string)(int error);
};

// The code of the error given when a picture library cannot be loaded.
inline constexpr std::string_view kCodeNoPictureLibrary = "picture_library_missing";

// Each table, loaded once (later calls give the same table, or the same error when the
// library could not be loaded).
base::Result<const SpngLib*> Spng();
base::Result<const TurboLib*> Turbo();
base::Result<const GifLib*> Gif();

}  // namespace corvantis::image
