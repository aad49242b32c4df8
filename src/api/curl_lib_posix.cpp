// libcurl loaded on first use, with only the functions the transport calls resolved.
#include <dlfcn.h>

#include <string>

#include "api/curl_lib.h"

namespace corvantis::api {
namespace {

// The name of libcurl's run-time library (its ABI has been 4 since 2006).
constexpr const char* kLibrary = "libcurl.so.4";

// Stores the symbol's address in `out`. `missing` keeps only the first absent name, so the error
// names one function while every other lookup still runs.
template <typename F>
bool resolve(void* lib, const char* name, F& out, std::string& missing) {
  out = reinterpret_cast<F>(dlsym(lib, name));
  if (out == nullptr && missing.empty()) missing = name;
  return out != nullptr;
}

}  // namespace

base::Result<const CurlLib*> detail::LoadCurlTable() {
  // Kept loaded for the life of the process: a transport may live until exit.
  void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  // A null handle means the library could not be loaded; the error keeps the no-library code, as
  // does a failed global initialisation in Curl.
  if (lib == nullptr) {
    // dlerror may give no text, so the reason is appended only when there is one.
    const char* why = dlerror();
    return base::Fail(std::string(kCodeNoHttpLibrary),
                      std::string("the HTTP library ") + kLibrary + " could not be loaded" +
                          (why != nullptr ? std::string(": ") + why : std::string()) + "; install libcurl 4");
  }
  // Static, so the returned pointer stays valid after this function returns; Curl calls this only
  // once, from its own static initialiser.
  static CurlLib t{};
  // Stays empty only if every symbol resolved.
  std::string missing;
  resolve(lib, "curl_global_init", t.global_init, missing);
  resolve(lib, "curl_easy_init", t.easy_init, missing);
  resolve(lib, "curl_easy_setopt", t.easy_setopt, missing);
  resolve(lib, "curl_easy_getinfo", t.easy_getinfo, missing);
  resolve(lib, "curl_easy_cleanup", t.easy_cleanup, missing);
  resolve(lib, "curl_slist_append", t.slist_append, missing);
  resolve(lib, "curl_slist_free_all", t.slist_free_all, missing);
  resolve(lib, "curl_multi_init", t.multi_init, missing);
  resolve(lib, "curl_multi_setopt", t.multi_setopt, missing);
  resolve(lib, "curl_multi_add_handle", t.multi_add_handle, missing);
  resolve(lib, "curl_multi_remove_handle", t.multi_remove_handle, missing);
  resolve(lib, "curl_multi_perform", t.multi_perform, missing);
  resolve(lib, "curl_multi_info_read", t.multi_info_read, missing);
  resolve(lib, "curl_multi_poll", t.multi_poll, missing);
  resolve(lib, "curl_multi_wakeup", t.multi_wakeup, missing);
  resolve(lib, "curl_multi_cleanup", t.multi_cleanup, missing);
  resolve(lib, "curl_url", t.url, missing);
  resolve(lib, "curl_url_dup", t.url_dup, missing);
  resolve(lib, "curl_url_cleanup", t.url_cleanup, missing);
  resolve(lib, "curl_url_set", t.url_set, missing);
  resolve(lib, "curl_url_get", t.url_get, missing);
  resolve(lib, "curl_free", t.free, missing);
  // A library that lacks even one function is refused as a whole, and the error names the first
  // function missing.
  if (!missing.empty()) {
    return base::Fail(std::string(kCodeNoHttpLibrary), std::string("the HTTP library ") + kLibrary +
                                                           " is too old: it lacks " + missing +
                                                           " (libcurl 7.85 or later is needed)");
  }
  return &t;
}

}  // namespace corvantis::api
