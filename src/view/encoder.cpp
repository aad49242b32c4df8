#include "view/encoder.h"

#include <string>
#include <utility>

namespace corvantis::view {

base::Result<std::unique_ptr<encoder>> newEncoder(std::vector<encoderChoice> choices, int w, int h, int fps,
                                                  int64_t bitrate, std::string_view profile) {
  if (choices.empty()) return base::Fail(std::string(kNoEncoder));
  // NV12 has one chroma sample per 2 × 2 pixels. Caught here, before an encoder sees it:
  // libx264 leaks memory each time it refuses a size.
  if (w <= 0 || h <= 0 || w % 2 != 0 || h % 2 != 0) {
    return base::Fail("picture size " + std::to_string(w) + "x" + std::to_string(h) +
                      ": width and height must be even and above 0");
  }
  std::string failures;
  for (auto& c : choices) {
    auto e = detail::openEncoder(c, w, h, fps, bitrate, profile);
    if (e) return std::move(*e);  // the other choices' handles go with `choices`
    if (!failures.empty()) failures += '\n';
    failures += base::Error::Wrap(c.name, e.error()).message();
  }
  return base::Fail(std::move(failures));
}

base::Result<std::unique_ptr<encoder>> newEncoder(int w, int h, int fps, int64_t bitrate, std::string_view profile) {
  return newEncoder(encoderChoices(), w, h, fps, bitrate, profile);
}

}  // namespace corvantis::view
