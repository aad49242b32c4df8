#include "controller/inputs.h"

#include <array>
#include <utility>

#include "base/text.h"

namespace corvantis::controller {
namespace {

// What marks an error as an input error.
const base::Sentinel kInputError{"input_error", "the tool's input was refused"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kSentences = {{
    {"media_unavailable", "This Studio cannot take files."},
    {"invalid_image", "That file is not a PNG or JPEG image."},
    {"image_too_large", "That image is over 5 MB."},
    {"image_url_denied", "That image link is not one this Studio may fetch."},
    {"image_fetch_failed", "The image could not be fetched. Try again."},
    {"image_serve_failed", "The images could not be handed to Studio. Try again."},
    {"invalid_upload",
     "That upload isn’t valid. Send a POST, PUT or PATCH with an endpoint and 1 to 5 files, each with its form "
     "field, link and file name."},
    {"invalid_file",
     "That file is empty or not a kind Studio uploads. Studio sends bmp, fbx, flac, glb, gltf, jpeg, jpg, mov, mp3, "
     "mp4, ogg, png, rbxm, rbxmx, tga and wav files."},
    {"file_too_large", "That file is over 20 MB."},
    {"file_url_denied", "That file link is not one this Studio may fetch."},
    {"file_fetch_failed", "The file could not be fetched. Try again."},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kMediaTypes = {{
    {"bmp", "image/bmp"},
    {"fbx", "model/fbx"},
    {"flac", "audio/flac"},
    {"glb", "model/gltf-binary"},
    {"gltf", "model/gltf+json"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"mov", "video/mov"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"ogg", "audio/ogg"},
    {"png", "image/png"},
    {"rbxm", "model/x-rbxm"},
    {"rbxmx", "model/x-rbxm"},
    {"tga", "image/tga"},
    {"wav", "audio/wav"},
}};

}  // namespace

base::Error inputError(std::string_view code) {
  for (const auto& [c, sentence] : kSentences) {
    if (c == code) return base::Error::WithCause(std::string(code), std::string(sentence), kInputError);
  }
  return base::Error::WithCause(std::string(code), std::string(code), kInputError);
}

std::optional<std::string> inputSentence(const base::Error& e) {
  if (!e.Is(kInputError)) return std::nullopt;
  for (const base::Error* p = &e; p != nullptr; p = p->cause()) {
    if (p->cause() != nullptr && p->cause()->kind() == &kInputError) return p->message();
  }
  return e.message();
}

std::optional<std::string_view> mediaType(std::string_view extension) {
  const std::string lower = base::ToLowerASCII(extension);
  for (const auto& [ext, type] : kMediaTypes) {
    if (ext == lower) return type;
  }
  return std::nullopt;
}

std::optional<api::Link> parseURL(const base::Value* v) {
  if (v == nullptr || !v->IsString()) return std::nullopt;
  auto link = api::Link::Parse(v->AsString());
  if (!link) return std::nullopt;
  return std::move(*link);
}

std::string origin(const api::Link& link) {
  std::string out = link.Scheme();
  out += "://";
  const std::string& host = link.Host();
  // libcurl writes an IPv6 address in brackets already.
  const bool bracket = host.find(':') != std::string::npos && !host.starts_with('[');
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
  if (const auto port = link.Port()) {
    const bool usual = (link.Scheme() == "https" && *port == 443) || (link.Scheme() == "http" && *port == 80);
    if (!usual) out += ":" + std::to_string(*port);
  }
  return out;
}

std::set<std::string> origins(const std::vector<std::string>& list) {
  std::set<std::string> out;
  for (const std::string& entry : list) {
    auto link = api::Link::Parse(entry);
    if (!link || !*link || (*link)->Scheme() != "https" || (*link)->HasUser()) continue;
    out.insert(origin(**link));
  }
  return out;
}

bool inputAllowed(const api::Link& link, const std::set<std::string>& allowed) {
  return link.Scheme() == "https" && !link.HasUser() && allowed.contains(origin(link));
}

bool studioMayFetch(const api::Link& link, std::string_view domain) {
  if (link.Scheme() != "https" || link.HasUser() || (link.Port() && *link.Port() != 443)) return false;
  std::string_view host = link.Host();
  if (host.ends_with('.')) host.remove_suffix(1);
  if (domain.empty()) return false;
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

}  // namespace corvantis::controller

