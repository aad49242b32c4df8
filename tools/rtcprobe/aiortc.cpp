// Viewers in aiortc: one Python process per viewer (aiortc_peer.py), speaking JSON lines
// over its standard input and output.
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/process.h"
#include "probe.h"

namespace corvantis::rtcprobe {

namespace {

struct AiortcViewer {
  int run = 0, viewer = 0;
  std::optional<base::Process> process;
  std::mutex write_mu;
  std::jthread reader;

  void send(const base::Json& j) {
    std::lock_guard lock(write_mu);
    (void)process->Write(base::DumpCompact(j) + "\n");
  }
};

class Aiortc final : public Viewers {
 public:
  Aiortc(const Options& opts, ViewerHooks hooks) : opts_(opts), hooks_(std::move(hooks)) {}
  ~Aiortc() override { Stop(); }

  base::Status StartRun(int run, int count) override {
    endAll();
    for (int v = 0; v < count; ++v) {
      auto viewer = std::make_unique<AiortcViewer>();
      viewer->run = run;
      viewer->viewer = v;
      base::ProcessOptions o;
      o.argv = {opts_.python, opts_.dir + "/aiortc_peer.py"};
      if (opts_.fault == Fault::no_h264) o.argv.insert(o.argv.end(), {"--codec", "vp8"});
      o.in = base::Stdio::Pipe;
      o.out = base::Stdio::Pipe;
      o.err = base::Stdio::Inherit;
      o.die_with_parent = true;
      auto p = base::Process::Start(o);
      if (!p) return std::unexpected(p.error());
      viewer->process.emplace(std::move(*p));
      viewer->reader = std::jthread([this, v = viewer.get()] { read(*v); });
      std::lock_guard lock(mu_);
      viewers_.push_back(std::move(viewer));
    }
    return base::Ok();
  }

  void Vanish() override {
    std::lock_guard lock(mu_);
    for (auto& v : viewers_) v->process->Kill();
  }

  void Stop() override { endAll(); }

 private:
  void read(AiortcViewer& v) {
    std::string pending;
    char buf[16384];
    for (;;) {
      auto n = v.process->ReadStdout(buf, sizeof buf);
      if (!n || *n == 0) return;
      pending.append(buf, *n);
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        auto j = base::ParseJson(line);
        if (!j || !j->is_object()) continue;
        if (j->contains("offer") && (*j)["offer"].is_string()) {
          auto answer = hooks_.offer(v.run, v.viewer, (*j)["offer"].get<std::string>());
          base::Json reply = base::Json::object();
          if (answer) {
            reply["answer"] = *answer;
          } else {
            reply["close"] = true;
            hooks_.report(v.run, v.viewer, base::Json{{"error", answer.error().message()}});
          }
          v.send(reply);
        } else {
          hooks_.report(v.run, v.viewer, *j);
        }
      }
    }
  }

  // Asks each viewer to close, then makes sure it has ended.
  void endAll() {
    std::vector<std::unique_ptr<AiortcViewer>> ending;
    {
      std::lock_guard lock(mu_);
      ending.swap(viewers_);
    }
    for (auto& v : ending) {
      v->send(base::Json{{"close", true}});
      v->process->CloseStdin();
    }
    for (auto& v : ending) {
      if (!v->process->WaitFor(std::chrono::seconds(5))) v->process->Kill();
      v->process->Wait();
    }
  }

  const Options& opts_;
  ViewerHooks hooks_;
  std::mutex mu_;
  std::vector<std::unique_ptr<AiortcViewer>> viewers_;
};

}  // namespace

base::Result<std::unique_ptr<Viewers>> StartAiortc(const Options& opts, ViewerHooks hooks) {
  return std::make_unique<Aiortc>(opts, std::move(hooks));
}

}  // namespace corvantis::rtcprobe
