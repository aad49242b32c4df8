// The link readers on any text, and the Open Cloud request reader on any JSON object. A link is read once, by libcurl's parser, and every decision
// is made on that parse; libcurl then sends the link as it writes it back. So the link as
// written back must read the same: same scheme, origin and user information. Otherwise what
// was checked would not be what is fetched. The refusal of Studio's web fetch must follow the
// same reading.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/app.h"
#include "controller/file_tools.h"
#include "controller/inputs.h"
#include "controller/refusals.h"

using namespace corvantis;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  static const std::set<std::string> allowed =
      controller::origins({"https://127.0.0.1:8443", "https://localhost", "https://[::1]:9443"});

  // As JSON: an Open Cloud request is read whole or refused with one of its two codes, and
  // what it keeps is what it was given.
  if (auto json = base::Value::Parse(text); json && json->IsObject()) {
    auto req = controller::openCloudRequest(json->AsObject());
    if (!req && req.error().code() != "invalid_upload" && req.error().code() != "invalid_file") std::abort();
    if (req && (req->files.empty() || req->files.size() > 5 || !req->request.contains("method"))) std::abort();
  }

  const base::Value value = base::Value::String(text);
  const auto link = controller::parseURL(&value);
  const bool studio = link && controller::studioMayFetch(*link, app::StudioDomain());
  base::Value::Object arguments{{"url", value}};
  if (controller::refusal("http_get", arguments).has_value() == studio) std::abort();
  if (!link) return 0;

  const auto again = api::Link::Parse(link->Text());
  if (!again || !*again) std::abort();
  const api::Link& back = **again;
  if (back.Scheme() != link->Scheme() || controller::origin(back) != controller::origin(*link) ||
      back.HasUser() != link->HasUser()) {
    std::abort();
  }
  if (controller::inputAllowed(*link, allowed) != controller::inputAllowed(back, allowed)) std::abort();
  if (controller::studioMayFetch(back, app::StudioDomain()) != studio) std::abort();
  return 0;
}
