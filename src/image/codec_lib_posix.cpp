// The picture libraries loaded on first use, each with only the functions the codecs call.
#include <dlfcn.h>

#include <string>

#include "image/codec_lib.h"

namespace corvantis::image {
namespace {

// Debian 12's run-time names (their ABIs: libspng 0, TurboJPEG 0, giflib 7).
constexpr const char* kSpng = "libspng.so.0";
constexpr const char* kTurbo = "libturbojpeg.so.0";
constexpr const char* kGif = "libgif.so.7";

// Looks up one symbol into a table field. Only the first name that fails to resolve is kept, so
// the error names a single function, but the remaining lookups still run and fill their fields.
template <typename F>
void resolve(void* lib, const char* name, F& out, std::string& missing) {
  out = reinterpret_cast<F>(dlsym(lib, name));
  if (out == nullptr && missing.empty()) missing = name;
}

// The library, kept loaded for the life of the process, or why it could not be loaded.
base::Result<void*> open(const char* library, std::string_view package) {
  // RTLD_NOW binds every undefined symbol at load, so a library with unresolvable dependencies
  // fails here and not at a later call. RTLD_LOCAL keeps its symbols out of the global namespace.
  // The handle is never closed, so the resolved function pointers stay valid for the process.
  void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (lib != nullptr) return lib;
  // dlerror can return null, and then the message carries no reason. The package name is appended
  // so the message tells the user what to install.
  const char* why = dlerror();
  return base::Fail(std::string(kCodeNoPictureLibrary),
                    std::string("the picture library ") + library + " could not be loaded" +
                        (why != nullptr ? std::string(": ") + why : std::string()) + "; install " +
                        std::string(package));
}

// Gives the table's address only when every lookup succeeded. Otherwise it gives an error with the
// same code as a failed load, naming the first missing function.
template <typename T>
base::Result<const T*> finish(const T& table, const char* library, const std::string& missing) {
  if (missing.empty()) return &table;
  return base::Fail(std::string(kCodeNoPictureLibrary),
                    std::string("the picture library ") + library + " lacks " + missing);
}

}  // namespace

base::Result<const SpngLib*> Spng() {
  // A function-local static is initialised once, even with concurrent first callers. The result is
  // cached whether it is a success or a failure, so a missing library is not looked up again on
  // later calls.
  static const base::Result<const SpngLib*> table = []() -> base::Result<const SpngLib*> {
    auto lib = open(kSpng, "libspng 0.7");
    // Rewraps the load error into this lambda's result type.
    if (!lib) return base::Fail(lib.error());
    // Static so that the pointer returned by finish outlives the lambda. Value-initialisation
    // leaves every field null until resolve sets it.
    static SpngLib t{};
    std::string missing;
    resolve(*lib, "spng_ctx_new", t.ctx_new, missing);
    resolve(*lib, "spng_ctx_free", t.ctx_free, missing);
    resolve(*lib, "spng_set_png_buffer", t.set_png_buffer, missing);
    resolve(*lib, "spng_set_image_limits", t.set_image_limits, missing);
    resolve(*lib, "spng_set_chunk_limits", t.set_chunk_limits, missing);
    resolve(*lib, "spng_get_ihdr", t.get_ihdr, missing);
    resolve(*lib, "spng_decoded_image_size", t.decoded_image_size, missing);
    resolve(*lib, "spng_decode_image", t.decode_image, missing);
    resolve(*lib, "spng_strerror", t.strerror, missing);
    return finish(t, kSpng, missing);
  }();
  return table;
}

base::Result<const TurboLib*> Turbo() {
  // Same once-only load and cached result as Spng, for TurboJPEG.
  static const base::Result<const TurboLib*> table = []() -> base::Result<const TurboLib*> {
    auto lib = open(kTurbo, "libjpeg-turbo's TurboJPEG");
    if (!lib) return base::Fail(lib.error());
    static TurboLib t{};
    std::string missing;
    resolve(*lib, "tjInitCompress", t.init_compress, missing);
    resolve(*lib, "tjInitDecompress", t.init_decompress, missing);
    resolve(*lib, "tjDestroy", t.destroy, missing);
    resolve(*lib, "tjCompress2", t.compress2, missing);
    resolve(*lib, "tjCompressFromYUVPlanes", t.compress_from_yuv_planes, missing);
    resolve(*lib, "tjDecompressHeader3", t.decompress_header3, missing);
    resolve(*lib, "tjDecompress2", t.decompress2, missing);
    resolve(*lib, "tjFree", t.free, missing);
    resolve(*lib, "tjGetErrorStr2", t.error_str2, missing);
    return finish(t, kTurbo, missing);
  }();
  return table;
}

base::Result<const GifLib*> Gif() {
  // Same once-only load and cached result as Spng, for giflib.
  static const base::Result<const GifLib*> table = []() -> base::Result<const GifLib*> {
    auto lib = open(kGif, "giflib 5");
    if (!lib) return base::Fail(lib.error());
    static GifLib t{};
    std::string missing;
    resolve(*lib, "DGifOpen", t.open, missing);
    resolve(*lib, "DGifCloseFile", t.close, missing);
    resolve(*lib, "DGifGetRecordType", t.get_record_type, missing);
    resolve(*lib, "DGifGetImageDesc", t.get_image_desc, missing);
    resolve(*lib, "DGifGetLine", t.get_line, missing);
    resolve(*lib, "DGifGetExtension", t.get_extension, missing);
    resolve(*lib, "DGifGetExtensionNext", t.get_extension_next, missing);
    resolve(*lib, "GifErrorString", t.error_string, missing);
    return finish(t, kGif, missing);
  }();
  return table;
}

}  // namespace corvantis::image
