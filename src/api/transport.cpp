/*
 * Runs HTTP exchanges on libcurl's multi interface from one worker thread. Do builds an easy
 * handle and a shared Transfer, queues it under the mutex, wakes the worker and blocks on the
 * Transfer's done signal. The worker adds queued handles, applies cancels, drives multi_perform,
 * records each finished result and fires done. The header and body callbacks run on the worker and
 * fill the Transfer, picking the body limit from the status once the headers end. When the context
 * ends, the same Transfer is queued as a cancel, which detaches it and fires done with aborted
 * set.
 */
#include "api/transport.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "api/curl_lib.h"
#include "api/error.h"
#include "base/signal.h"

namespace corvantis::api {
namespace {

// One exchange, shared by the caller (who waits for `done`) and the worker (who runs it).
struct Transfer {
  const CurlLib* curl = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string out;  // the request body; curl reads it in place
  std::vector<int> body_statuses;
  std::optional<size_t> body_limit;

  // Written by the worker thread; read by the caller after `done`.
  int status = 0;
  // Set by the blank line ending a final header block (status 200 or more), or by an oversized
  // Content-Length. Do treats an exchange without it as one where no answer arrived.
  bool headers_done = false;
  // Stays kSmallBodyLimit until onHeader sees the end of the final header block.
  size_t limit = kSmallBodyLimit;
  std::string body;
  bool truncated = false;
  bool too_large = false;  // a Content-Length over body_limit
  CURLcode result = CURLE_OK;
  bool aborted = false;
  char errbuf[CURL_ERROR_SIZE] = {};
  // Fired by the worker; Do reads the fields above only after waiting on it.
  base::Signal done;

  // Covers the paths where Do returns before submitting; finish has already cleaned up and nulled
  // easy for transfers that ran.
  ~Transfer() {
    if (easy != nullptr) curl->easy_cleanup(easy);
    if (headers != nullptr) curl->slist_free_all(headers);
  }
};

// The value of a "Content-Length" header line, or 0 for any other line.
uint64_t contentLength(std::string_view line) {
  constexpr std::string_view kName = "content-length:";
  if (line.size() < kName.size()) return 0;
  // Compares the header name without regard to case by folding ASCII upper case only.
  for (size_t i = 0; i < kName.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return 0;
  }
  uint64_t n = 0;
  // Skips spaces and tabs anywhere in the value and stops at the first other non-digit, so "12 34"
  // reads as 1234 and "12;x" as 12.
  for (char c : line.substr(kName.size())) {
    if (c == ' ' || c == '\t') continue;
    if (c < '0' || c > '9') break;
    // Saturates instead of wrapping, so a huge length still counts as over any limit.
    if (n > (UINT64_MAX - 9) / 10) return UINT64_MAX;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A status line starts a new header block, for example after an interim 1xx, so state from an
    // earlier block is dropped.
    t->headers_done = false;
    t->status = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      // Reads at most three digits after the first space: "HTTP/1.1 404 Not Found" gives 404 and
      // "HTTP/2 200" gives 200.
      for (size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        code = code * 10 + (line[i] - '0');
      }
      t->status = code;
    }
  } else if (line == "\r\n" || line == "\n") {
    // Interim 1xx blocks also end with a blank line; only a final status fixes the limit.
    if (t->status >= 200) {
      t->headers_done = true;
      bool full = std::find(t->body_statuses.begin(), t->body_statuses.end(), t->status) != t->body_statuses.end();
      // A status listed in body_statuses reads body_limit plus one byte, or kBodyLimit when no
      // limit is set; any other status reads kSmallBodyLimit. For example, body_limit 100 gives a
      // limit of 101.
      t->limit = full ? (t->body_limit ? *t->body_limit + 1 : kBodyLimit) : kSmallBodyLimit;
    }
  } else if (t->body_limit && t->status >= 200 && contentLength(line) > *t->body_limit &&
             std::find(t->body_statuses.begin(), t->body_statuses.end(), t->status) != t->body_statuses.end()) {
    // Announced over the limit: nothing of the body is read.
    t->headers_done = true;
    t->too_large = true;
    // Returning less than was given makes libcurl end the transfer with a write error. Do counts
    // that as stopped on purpose, not as failed.
    return 0;
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // The room left under the limit, clamped at zero. With limit 101 and 90 bytes kept, a 20-byte
  // chunk finds room 11, so 11 bytes are kept and truncated is set.
  size_t room = t->limit - std::min(t->limit, t->body.size());
  if (len > room) {
    // Past the limit: keep what fits and stop reading (the connection is then closed).
    t->body.append(data, room);
    t->truncated = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

}  // namespace

struct Transport::Impl {
  TransportSettings settings;
  const CurlLib* curl = nullptr;  // null when libcurl could not be loaded
  base::Error unloaded{""};       // then, why
  CURLM* multi = nullptr;
  std::mutex mu;
  // Transfers queued by Do for adding or cancelling; touched only under mu, and emptied by the
  // worker on each turn.
  std::deque<std::shared_ptr<Transfer>> adds;
  std::deque<std::shared_ptr<Transfer>> cancels;
  bool stop = false;
  std::thread worker;

  void submit(std::shared_ptr<Transfer> t, bool cancel) {
    {
      std::lock_guard lock(mu);
      (cancel ? cancels : adds).push_back(std::move(t));
    }
    // Wakes the worker out of multi_poll so it sees the queue now, not after the poll's 1000 ms
    // timeout.
    curl->multi_wakeup(multi);
  }

  // Detaches a finished or cancelled transfer from the multi handle and hands it back.
  void finish(std::map<Transfer*, std::shared_ptr<Transfer>>& active, Transfer* t, bool aborted) {
    // A transfer not in active has already finished or was never added, so a late cancel is
    // ignored.
    auto it = active.find(t);
    if (it == active.end()) return;
    // Keeps the Transfer alive until done has been fired.
    std::shared_ptr<Transfer> keep = std::move(it->second);
    active.erase(it);
    curl->multi_remove_handle(multi, keep->easy);
    // Runs on the worker and nulls easy, so the Transfer's destructor does not clean the handle up
    // a second time.
    curl->easy_cleanup(keep->easy);
    keep->easy = nullptr;
    keep->aborted = aborted;
    keep->done.Fire();
  }

  void loop() {
    // Holds a reference to each transfer inside the multi handle, keyed by the same pointer
    // CURLOPT_PRIVATE hands back.
    std::map<Transfer*, std::shared_ptr<Transfer>> active;
    for (;;) {
      std::deque<std::shared_ptr<Transfer>> add, cancel;
      bool stopping;
      {
        std::lock_guard lock(mu);
        // Swaps the queues out under the lock, so the libcurl calls below run without holding mu.
        add.swap(adds);
        cancel.swap(cancels);
        stopping = stop;
      }
      for (auto& t : add) {
        // A handle the multi refuses finishes at once with CURLE_FAILED_INIT. Do sees no headers
        // and reports a network error, unless the context has ended.
        if (curl->multi_add_handle(multi, t->easy) != CURLM_OK) {
          t->result = CURLE_FAILED_INIT;
          t->done.Fire();
          continue;
        }
        active.emplace(t.get(), t);
      }
      // Cancels run after the adds of the same turn, so a transfer added and cancelled together is
      // removed again.
      for (auto& t : cancel) finish(active, t.get(), true);
      // On stop, every active transfer ends as aborted, and the worker returns.
      if (stopping) {
        while (!active.empty()) finish(active, active.begin()->first, true);
        return;
      }
      int running = 0;
      curl->multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* m = curl->multi_info_read(multi, &queued)) {
        if (m->msg != CURLMSG_DONE) continue;
        CURLcode result = m->data.result;
        Transfer* t = nullptr;
        // Gets back the Transfer pointer that Do stored with CURLOPT_PRIVATE.
        curl->easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
        if (t == nullptr) continue;
        t->result = result;
        finish(active, t, false);
      }
      // Waits up to 1000 ms for socket activity or for a multi_wakeup from submit or the
      // destructor.
      curl->multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
};

Transport::Transport(TransportSettings settings) : impl_(std::make_unique<Impl>()) {
  impl_->settings = settings;
  auto curl = Curl();
  // A transport without libcurl still constructs; Do then fails with the saved load error.
  if (!curl) {
    impl_->unloaded = curl.error();
    return;
  }
  impl_->curl = *curl;
  impl_->multi = impl_->curl->multi_init();
  // Without a multi handle no worker starts, Do fails every call with a network error, and the
  // destructor has nothing to stop.
  if (impl_->multi == nullptr) return;
  // Lets transfers to one origin share one HTTP/2 connection.
  impl_->curl->multi_setopt(impl_->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  // The worker holds the raw Impl pointer; the destructor joins the worker before impl_ is
  // destroyed.
  impl_->worker = std::thread([impl = impl_.get()] { impl->loop(); });
}

Transport::~Transport() {
  if (impl_->multi == nullptr) return;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stop = true;
  }
  // Wakes the worker so it sees stop at once rather than after its poll times out.
  impl_->curl->multi_wakeup(impl_->multi);
  impl_->worker.join();
  // Cleans up the multi handle only after join, since only the worker thread uses it.
  impl_->curl->multi_cleanup(impl_->multi);
}

base::Result<HttpAnswer> Transport::Do(const base::Context& ctx, const HttpRequest& req) {
  if (impl_->curl == nullptr) return base::Fail(impl_->unloaded);
  if (impl_->multi == nullptr) return base::Fail(MakeError(kCodeNetwork, 0));
  const CurlLib& curl = *impl_->curl;
  auto t = std::make_shared<Transfer>();
  t->curl = impl_->curl;
  t->body_statuses = req.body_statuses;
  t->body_limit = req.body_limit;
  t->easy = curl.easy_init();
  if (t->easy == nullptr) return base::Fail(MakeError(kCodeNetwork, 0));
  CURL* e = t->easy;
  // libcurl uses the caller's parsed Link handle directly, so req.link must stay alive until this
  // call returns.
  if (req.link != nullptr) {
    curl.easy_setopt(e, CURLOPT_CURLU, req.link);
  } else {
    curl.easy_setopt(e, CURLOPT_URL, req.url.c_str());
  }
  curl.easy_setopt(e, CURLOPT_PRIVATE, t.get());
  // The transfer runs on a worker thread, where libcurl must not use signals for its timeouts.
  curl.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(e, CURLOPT_PROTOCOLS_STR, req.protocols.c_str());
  curl.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, req.protocols.c_str());
  if (!impl_->settings.ca_file.empty()) curl.easy_setopt(e, CURLOPT_CAINFO, impl_->settings.ca_file.c_str());
  // A redirect comes back as its own 3xx answer for the caller to judge.
  curl.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // libcurl sends "." and ".." path segments without squashing them.
  curl.easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl.easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // An empty string offers every encoding libcurl supports and has it decode the answer, so the
  // body limits count decoded bytes.
  curl.easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  // A timeout of 0 would mean no limit to libcurl.
  curl.easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(impl_->settings.connect_timeout.count()));
  curl.easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(impl_->settings.idle_close.count()));
  curl.easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl.easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  // An empty proxy turns off any proxy, including one set in the environment.
  if (impl_->settings.direct) curl.easy_setopt(e, CURLOPT_PROXY, "");
  curl.easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl.easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl.easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl.easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  for (const auto& h : req.headers) t->headers = curl.slist_append(t->headers, h.c_str());
  // No "Expect: 100-continue" pause before large bodies.
  t->headers = curl.slist_append(t->headers, "Expect:");
  curl.easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  if (req.method == "GET") {
    curl.easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST") {
    curl.easy_setopt(e, CURLOPT_POST, 1L);
  } else {
    curl.easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body) {
    // Copied so that the data POSTFIELDS points at lives as long as the Transfer, which outlives
    // the easy handle.
    t->out = *req.body;
    curl.easy_setopt(e, CURLOPT_POSTFIELDS, t->out.data());
    // An explicit size lets the body hold NUL bytes and keeps libcurl from measuring it as a C
    // string.
    curl.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->out.size()));
  } else if (req.method == "POST") {
    // A POST with no body still sets an empty POSTFIELDS of size 0, so libcurl sends an empty
    // body.
    curl.easy_setopt(e, CURLOPT_POSTFIELDS, "");
    curl.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }

  // A context that has already ended fails here, before anything is queued.
  if (auto err = ctx.Err()) return base::Fail(*err);
  impl_->submit(t, false);
  {
    // The registration lasts only for this block. A cancel that races with completion finds
    // nothing in active and is ignored.
    auto reg = ctx.OnDone([impl = impl_.get(), t] { impl->submit(t, true); });
    t->done.Wait();
  }

  // A write error the callbacks caused on purpose, by truncating the body or by an oversized
  // Content-Length, counts as a complete read.
  const bool stopped = t->result == CURLE_WRITE_ERROR && (t->truncated || t->too_large);
  const bool complete = t->result == CURLE_OK || stopped;
  // An aborted transfer, or one that ended incomplete while the context was done, is charged to
  // the context. When the context has no error of its own, the caller gets kCanceled.
  if (t->aborted || (!complete && ctx.Done())) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    return base::Fail(base::kCanceled);
  }
  // No final header block means no answer arrived, whatever the libcurl error was.
  if (!t->headers_done) return base::Fail(MakeError(kCodeNetwork, 0));
  HttpAnswer a;
  a.status = t->status;
  a.read_failed = !complete;
  // The body is read one byte past body_limit, so a size above the limit marks it too large. For
  // example, limit 100 with 101 bytes read gives too_large and no body.
  if (t->body_limit && (t->too_large || t->body.size() > *t->body_limit)) {
    a.too_large = true;
  } else {
    a.body = std::move(t->body);
  }
  return a;
}

}  // namespace corvantis::api
