// Viewers in a headless Chromium: the probe serves the page on loopback and answers its
// offers; the page reports what the browser sees.
#include <httplib.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/process.h"
#include "probe.h"
#include "rtcprobe_page.h"

namespace corvantis::rtcprobe {

namespace {

class Chromium final : public Viewers {
 public:
  Chromium(const Options& opts, ViewerHooks hooks) : opts_(opts), hooks_(std::move(hooks)) {}

  // The order is browser first, then the server and its thread, then the temporary profile folder,
  // which the browser has stopped using once it has been waited for.
  ~Chromium() override {
    Stop();
    server_.stop();
    if (serving_.joinable()) serving_.join();
    if (!profile_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(profile_, ec);
    }
  }

  // Handlers are registered before binding, and listening runs on serving_; the browser starts
  // last, pointed at the bound port with a fresh profile.
  base::Status Start() {
    serve();
    const int port = server_.bind_to_any_port("127.0.0.1");
    if (port <= 0) return base::Fail("page", "the page's server cannot listen on loopback");
    serving_ = std::thread([this] { server_.listen_after_bind(); });
    char templ[] = "/tmp/rtcprobe-chromium-XXXXXX";
    // mkdtemp fills in the XXXXXX of templ and creates the folder.
    if (::mkdtemp(templ) == nullptr) return base::Fail("chromium", "no folder for the browser's profile");
    profile_ = templ;
    base::ProcessOptions o;
    o.argv = {opts_.chromium,
              "--headless",
              "--no-sandbox",
              "--user-data-dir=" + profile_,
              "--allow-loopback-in-peer-connection",
              "--use-fake-ui-for-media-stream",
              "--use-fake-device-for-media-stream",
              "--disable-features=WebRtcHideLocalIpsWithMdns",
              "--autoplay-policy=no-user-gesture-required",
              "--no-first-run",
              "--no-default-browser-check",
              "--mute-audio",
              "http://127.0.0.1:" + std::to_string(port) + "/"};
    o.in = base::Stdio::Null;
    o.out = base::Stdio::Null;
    o.err = base::Stdio::Null;
    // The browser's helper processes end with it.
    o.tree_guard = {opts_.self, std::string(base::kTreeGuardRole)};
    auto p = base::Process::Start(o);
    if (!p) return std::unexpected(p.error());
    browser_.emplace(std::move(*p));
    return base::Ok();
  }

  // Publishing the run wakes every /run poll that waits for a run above the one it last saw.
  base::Status StartRun(int run, int count) override {
    std::lock_guard lock(mu_);
    run_ = run;
    count_ = count;
    cv_.notify_all();
    return base::Ok();
  }

  void Vanish() override {
    std::lock_guard lock(mu_);
    if (browser_) browser_->Kill();
  }

  // stopped_ is set and waiters are woken in one locked step, so every pending /run answers stop;
  // the lock is then taken again to kill and reap the browser.
  void Stop() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    if (browser_) {
      browser_->Kill();
      browser_->Wait();
      browser_.reset();
    }
  }

 private:
  void serve() {
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kPage), "text/html; charset=utf-8");
    });
    // The page's long poll for the next run.
    server_.Get("/run", [this](const httplib::Request& req, httplib::Response& res) {
      // A page's first poll has no after, so it waits for any run from 0 on, since run_ starts at
      // -1.
      const int after = req.has_param("after") ? std::stoi(req.get_param_value("after")) : -1;
      std::unique_lock lock(mu_);
      // The wait ends on stop, on a newer run, or after 300 s; on a timeout the page is told to
      // stop.
      cv_.wait_for(lock, std::chrono::seconds(300), [&] { return stopped_ || run_ > after; });
      base::Json j = base::Json::object();
      if (stopped_ || run_ <= after) {
        j["stop"] = true;
      } else {
        j["run"] = run_;
        j["viewers"] = count_;
        // The codec the page should offer follows the no-h264 fault.
        j["codec"] = opts_.fault == Fault::no_h264 ? "vp8" : "h264";
      }
      res.set_content(base::DumpCompact(j), "application/json");
    });
    server_.Post("/offer", [this](const httplib::Request& req, httplib::Response& res) {
      base::Json out = base::Json::object();
      auto j = base::ParseJson(req.body);
      if (!j || !j->is_object() || !(*j)["sdp"].is_string()) {
        out["error"] = "the page posted no offer";
      } else {
        // A missing run or viewer number reaches the hook as -1.
        auto answer = hooks_.offer((*j).value("run", -1), (*j).value("viewer", -1), (*j)["sdp"].get<std::string>());
        if (answer) {
          out["answer"] = *answer;
        } else {
          out["error"] = answer.error().message();
        }
      }
      res.set_content(base::DumpCompact(out), "application/json");
    });
    server_.Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
      if (auto j = base::ParseJson(req.body); j && j->is_object()) {
        hooks_.report((*j).value("run", -1), (*j).value("viewer", -1), *j);
      }
      // The reply is always an empty object, even when the body is not JSON.
      res.set_content("{}", "application/json");
    });
  }

  // opts_ is a reference: the Options given to StartChromium must outlive the viewers.
  const Options& opts_;
  ViewerHooks hooks_;
  httplib::Server server_;
  std::thread serving_;
  std::string profile_;
  std::mutex mu_;
  std::condition_variable cv_;
  // A run_ of -1 means no run yet; run_, count_ and stopped_ change only under mu_, and waiters
  // learn of changes through cv_.
  int run_ = -1, count_ = 0;
  bool stopped_ = false;
  std::optional<base::Process> browser_;
};

}  // namespace

// If Start fails, c is destroyed, and its destructor stops the server and removes any profile
// folder already made.
base::Result<std::unique_ptr<Viewers>> StartChromium(const Options& opts, ViewerHooks hooks) {
  auto c = std::make_unique<Chromium>(opts, std::move(hooks));
  if (auto s = c->Start(); !s) return std::unexpected(s.error());
  return c;
}

}  // namespace corvantis::rtcprobe
