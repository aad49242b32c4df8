/*
 * Loads the libcurl table and runs its global initialisation once per process; Curl keeps that
 * outcome in a function-local static, so every call returns the same table or the same error.
 */
#include "api/curl_lib.h"

#include <string>

namespace corvantis::api {
namespace {

base::Result<const CurlLib*> load() {
  auto t = detail::LoadCurlTable();
  if (!t) return t;
  if ((*t)->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return base::Fail(std::string(kCodeNoHttpLibrary), "the HTTP library libcurl failed to start");
  }
  return t;
}

}  // namespace

base::Result<const CurlLib*> Curl() {
  static const base::Result<const CurlLib*> lib = load();
  return lib;
}

}  // namespace corvantis::api
