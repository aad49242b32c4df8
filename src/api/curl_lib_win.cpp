// libcurl as the Windows build links it (vcpkg).
#include "api/curl_lib.h"

namespace corvantis::api {
namespace {

base::Result<const CurlLib*> load() {
  static const CurlLib t{
      &::curl_global_init,    &::curl_easy_init,          &::curl_easy_setopt,         &::curl_easy_getinfo,
      &::curl_easy_cleanup,   &::curl_slist_append,       &::curl_slist_free_all,      &::curl_multi_init,
      &::curl_multi_setopt,   &::curl_multi_add_handle,   &::curl_multi_remove_handle, &::curl_multi_perform,
      &::curl_multi_info_read, &::curl_multi_poll,        &::curl_multi_wakeup,        &::curl_multi_cleanup,
  };
  if (t.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return base::Fail(std::string(kCodeNoHttpLibrary), "the HTTP library libcurl failed to start");
  }
  return &t;
}

}  // namespace

base::Result<const CurlLib*> Curl() {
  static const base::Result<const CurlLib*> lib = load();
  return lib;
}

}  // namespace corvantis::api
