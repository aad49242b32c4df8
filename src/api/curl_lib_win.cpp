// libcurl as the Windows build links it (vcpkg).
#include "api/curl_lib.h"

namespace corvantis::api {

// Fills the table from libcurl's symbols linked into the build, so this lookup never fails and
// always returns the same table.
base::Result<const CurlLib*> detail::LoadCurlTable() {
  // A function-local static is built once, on the first call, and its address stays valid for the
  // rest of the program. The entries are positional, so their order must match CurlLib's members.
  static const CurlLib t{
      &::curl_global_init,    &::curl_easy_init,          &::curl_easy_setopt,         &::curl_easy_getinfo,
      &::curl_easy_cleanup,   &::curl_slist_append,       &::curl_slist_free_all,      &::curl_multi_init,
      &::curl_multi_setopt,   &::curl_multi_add_handle,   &::curl_multi_remove_handle, &::curl_multi_perform,
      &::curl_multi_info_read, &::curl_multi_poll,        &::curl_multi_wakeup,        &::curl_multi_cleanup,
      &::curl_url,             &::curl_url_dup,           &::curl_url_cleanup,         &::curl_url_set,
      &::curl_url_get,         &::curl_free,
  };
  return &t;
}

}  // namespace corvantis::api
