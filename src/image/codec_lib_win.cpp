// On Windows the picture libraries are linked (from vcpkg); the tables point at them.
#include "image/codec_lib.h"

namespace corvantis::image {

// With linked libraries this cannot fail, so the result is always the table. The initialisers must
// follow the order of SpngLib's fields, because aggregate initialisation assigns by position.
base::Result<const SpngLib*> Spng() {
  static const SpngLib t{spng_ctx_new,       spng_ctx_free,           spng_set_png_buffer,
                         spng_set_image_limits, spng_set_chunk_limits, spng_get_ihdr,
                         spng_decoded_image_size, spng_decode_image,   spng_strerror};
  return &t;
}

base::Result<const TurboLib*> Turbo() {
  // Positional initialisation in TurboLib's field order; a mismatch of signatures would fail to
  // compile.
  static const TurboLib t{tjInitCompress,      tjInitDecompress, tjDestroy, tjCompress2, tjCompressFromYUVPlanes,
                          tjDecompressHeader3, tjDecompress2,    tjFree,    tjGetErrorStr2};
  return &t;
}

base::Result<const GifLib*> Gif() {
  // Positional initialisation in GifLib's field order.
  static const GifLib t{DGifOpen,    DGifCloseFile,    DGifGetRecordType,    DGifGetImageDesc,
                        DGifGetLine, DGifGetExtension, DGifGetExtensionNext, GifErrorString};
  return &t;
}

}  // namespace corvantis::image
