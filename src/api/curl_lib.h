// The libcurl functions the transport uses, as one table. On Linux and the other POSIX
// systems libcurl is loaded on first use, so that the roles that never reach the network
// (version, help, the host's local clients) never load it and the libraries it brings;
// on Windows the table points at the library the program links.
#pragma once

#include <curl/curl.h>

#include "base/error.h"

namespace corvantis::api {

struct CurlLib {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL* easy, CURLoption option, ...);
  CURLcode (*easy_getinfo)(CURL* easy, CURLINFO info, ...);
  void (*easy_cleanup)(CURL* easy);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
  CURLM* (*multi_init)();
  CURLMcode (*multi_setopt)(CURLM* multi, CURLMoption option, ...);
  CURLMcode (*multi_add_handle)(CURLM* multi, CURL* easy);
  CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* easy);
  CURLMcode (*multi_perform)(CURLM* multi, int* running);
  CURLMsg* (*multi_info_read)(CURLM* multi, int* queued);
  CURLMcode (*multi_poll)(CURLM* multi, curl_waitfd extra[], unsigned int extra_count, int timeout_ms, int* ret);
  CURLMcode (*multi_wakeup)(CURLM* multi);
  CURLMcode (*multi_cleanup)(CURLM* multi);
  CURLU* (*url)();
  CURLU* (*url_dup)(const CURLU* in);
  void (*url_cleanup)(CURLU* handle);
  CURLUcode (*url_set)(CURLU* handle, CURLUPart what, const char* part, unsigned int flags);
  CURLUcode (*url_get)(const CURLU* handle, CURLUPart what, char** part, unsigned int flags);
  void (*free)(void* p);
};

// The code of the error given when libcurl cannot be loaded.
inline constexpr std::string_view kCodeNoHttpLibrary = "http_library_missing";

// The table, loaded and globally initialised once (later calls give the same table, or
// the same error when libcurl could not be loaded).
base::Result<const CurlLib*> Curl();

namespace detail {
// The platform's table, before libcurl's global initialisation.
base::Result<const CurlLib*> LoadCurlTable();
}  // namespace detail

}  // namespace corvantis::api
