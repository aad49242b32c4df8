/*
 * Sends one blocking HTTP request with libcurl's easy interface and gives back the status and the
 * collected body. The status keeps HttpResult's default when the transfer fails.
 */
#include "testing/http_call.h"

#include <curl/curl.h>

namespace corvantis::testing {
namespace {

// libcurl write callback; returning the full byte count tells curl every byte was taken.
size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

}  // namespace

HttpResult HttpCall(const std::string& method, const std::string& url, const std::string& body,
                    const std::vector<std::string>& headers) {
  HttpResult r;
  CURL* e = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  // Any non-empty body is labelled as JSON.
  if (!body.empty()) list = curl_slist_append(list, "Content-Type: application/json");
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // An empty proxy string makes curl ignore proxy environment variables, so loopback calls go
  // direct.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  // Keeps curl from using signals for its timeouts, which matters when tests run threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  // Every non-GET call sends the body with an explicit size, even when it is empty.
  if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &r.body);
  // The response code is read only when the transfer succeeded.
  if (curl_easy_perform(e) == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    r.status = static_cast<int>(status);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(e);
  return r;
}

}  // namespace corvantis::testing
