// Place files: recognising their format, writing them without clobbering or leaving partial
// files, and the built-in template.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvantis::places {

// A place file's format: "rbxl" (binary), "rbxlx" (XML), or empty: not a place.
using Format = std::string;
inline constexpr std::string_view kBinary = "rbxl";
inline constexpr std::string_view kXML = "rbxlx";

// The format of a file that begins with `head`; looks at no more than its first 64 bytes.
Format FormatOf(std::string_view head);

struct Written {
  std::string Name;  // base + "-" + 8 lower-case hex digits + "." + format
  std::string Path;  // the folder joined with Name
};

// Writes `bytes` to a new file in `folder` (created with its parents, 0700), named after
// `base` with 8 random hexadecimal digits and the format's extension, created exclusively
// with mode 0600. A name that exists already is retried with new digits; no existing file
// is ever touched, and a failed write removes only the file it created.
base::Result<Written> Write(const std::string& folder, std::string_view base, std::string_view format,
                            std::string_view bytes);

namespace detail {
// Write with the 8 digits of each name drawn from `digits` instead of the random source.
base::Result<Written> WriteWithDigits(const std::string& folder, std::string_view base, std::string_view format,
                                      std::string_view bytes, const std::function<std::string()>& digits);
}  // namespace detail

struct Template {
  std::string Base;     // "Baseplate"
  std::string Format;   // "rbxlx"
  std::string_view Bytes;
};

// The built-in template of this name ("baseplate"); any other fails with
// "places: unknown template".
base::Result<Template> TemplateNamed(std::string_view name);

}  // namespace corvantis::places
