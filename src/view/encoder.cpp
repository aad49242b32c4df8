#include "view/encoder.h"

#include <utility>

namespace corvantis::view {

base::Result<std::unique_ptr<encoder>> newEncoder(std::vector<encoderChoice> choices, int w, int h, int fps,
                                                  int64_t bitrate, std::string_view profile) {
  if (choices.empty()) return base::Fail(std::string(kNoEncoder));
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
