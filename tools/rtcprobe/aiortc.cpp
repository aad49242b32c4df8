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

// One of our Python scripts under Debian's Python, speaking JSON lines over its standard
// input and output; it ends with us.
base::Result<base::Process> startScript(const Options& opts, std::vector<std::string> argv) {
  // The script path and its arguments follow the interpreter named by opts.python; standard error
  // is shared with ours, so the script's own errors show in the probe's output.
  base::ProcessOptions o;
  o.argv = {opts.python};
  o.argv.insert(o.argv.end(), argv.begin(), argv.end());
  o.in = base::Stdio::Pipe;
  o.out = base::Stdio::Pipe;
  o.err = base::Stdio::Inherit;
  o.die_with_parent = true;
  return base::Process::Start(o);
}

// run and viewer tag every hook call for this script; write_mu keeps a reply from the reader
// thread and a close from endAll from interleaving within one line.
struct AiortcViewer {
  int run = 0, viewer = 0;
  std::optional<base::Process> process;
  std::mutex write_mu;
  std::jthread reader;

  // Write errors are dropped: a viewer whose script has ended simply receives nothing.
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
    // A new run first ends every viewer of the previous run, so viewers_ only ever holds one run's
    // viewers.
    endAll();
    for (int v = 0; v < count; ++v) {
      auto viewer = std::make_unique<AiortcViewer>();
      viewer->run = run;
      viewer->viewer = v;
      std::vector<std::string> argv = {opts_.dir + "/aiortc_peer.py"};
      if (opts_.fault == Fault::no_h264) argv.insert(argv.end(), {"--codec", "vp8"});
      auto p = startScript(opts_, std::move(argv));
      // On a start failure, viewers already started for this run stay in viewers_ and are ended by
      // the next StartRun or by Stop.
      if (!p) return std::unexpected(p.error());
      viewer->process.emplace(std::move(*p));
      // The reader holds a raw pointer; moving the unique_ptr into viewers_ does not move the
      // object, and on destruction reader is joined before process, since members go in reverse
      // order.
      viewer->reader = std::jthread([this, v = viewer.get()] { read(*v); });
      // Only the push takes mu_, so Vanish can run while viewers are still starting.
      std::lock_guard lock(mu_);
      viewers_.push_back(std::move(viewer));
    }
    return base::Ok();
  }

  void Vanish() override {
    std::lock_guard lock(mu_);
    // Kill only: the processes are reaped later by endAll, and each reader ends when its pipe
    // closes.
    for (auto& v : viewers_) v->process->Kill();
  }

  void Stop() override { endAll(); }

 private:
  // Splits stdout into lines, and a partial line waits in pending for the next read; an object
  // with a string offer is answered through hooks_.offer, and any other object goes to
  // hooks_.report unchanged.
  void read(AiortcViewer& v) {
    std::string pending;
    char buf[16384];
    for (;;) {
      auto n = v.process->ReadStdout(buf, sizeof buf);
      // End of output or a read error ends the reader thread.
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
            // A refused offer tells the script to close, and the error text is also reported for
            // this viewer.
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
      // Swapping under the lock and then working outside it leaves mu_ free during the waits of up
      // to 5 s per viewer.
      ending.swap(viewers_);
    }
    // Every viewer is asked to close before any is waited for, so they shut down side by side
    // rather than one after another.
    for (auto& v : ending) {
      v->send(base::Json{{"close", true}});
      v->process->CloseStdin();
    }
    for (auto& v : ending) {
      // A viewer still running after 5 s is killed; Wait then reaps it either way.
      if (!v->process->WaitFor(std::chrono::seconds(5))) v->process->Kill();
      v->process->Wait();
    }
  }

  // opts_ is a reference: the Options given to StartAiortc must outlive this object.
  const Options& opts_;
  ViewerHooks hooks_;
  std::mutex mu_;
  std::vector<std::unique_ptr<AiortcViewer>> viewers_;
};

class AiortcSender final : public ReferenceSender {
 public:
  explicit AiortcSender(base::Process p) : process_(std::move(p)) {}
  // After this body, reader_ is joined before process_ is destroyed; it returns once the ended
  // script's output closes.
  ~AiortcSender() override {
    (void)process_.Write("{\"close\":true}\n");
    process_.CloseStdin();
    if (!process_.WaitFor(std::chrono::seconds(5))) process_.Kill();
    process_.Wait();
  }

  // Sends one offer, then reads lines until an answer or an error; lines that are not objects, or
  // carry neither key, are skipped, and bytes read past the answer line pass to the state thread
  // so no state line is lost.
  base::Result<std::string> Answer(const std::string& offer, std::function<void(std::string)> on_state) override {
    if (auto s = process_.Write(base::DumpCompact(base::Json{{"offer", offer}}) + "\n"); !s) {
      return std::unexpected(s.error());
    }
    std::string pending;
    char buf[16384];
    for (;;) {
      auto n = process_.ReadStdout(buf, sizeof buf);
      if (!n || *n == 0) return base::Fail("aiortc", "aiortc ended without an answer");
      pending.append(buf, *n);
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        auto j = base::ParseJson(pending.substr(0, nl));
        pending.erase(0, nl + 1);
        if (!j || !j->is_object()) continue;
        if (j->contains("error")) return base::Fail("aiortc", j->value("error", std::string()));
        if (!j->contains("answer")) continue;
        // The states come later, read on a thread of their own.
        reader_ = std::jthread([this, rest = std::move(pending), on_state = std::move(on_state)]() mutable {
          char b[4096];
          for (;;) {
            for (size_t at; (at = rest.find('\n')) != std::string::npos;) {
              auto line = base::ParseJson(rest.substr(0, at));
              rest.erase(0, at + 1);
              // on_state runs on this reader thread, not on the caller's thread.
              if (line && line->is_object() && (*line)["state"].is_string()) on_state((*line)["state"].get<std::string>());
            }
            auto got = process_.ReadStdout(b, sizeof b);
            if (!got || *got == 0) return;
            rest.append(b, *got);
          }
        });
        return (*j)["answer"].get<std::string>();
      }
    }
  }

 private:
  base::Process process_;
  std::jthread reader_;
};

}  // namespace

base::Result<std::unique_ptr<ReferenceSender>> StartAiortcSender(const Options& opts) {
  auto p = startScript(opts, {opts.dir + "/aiortc_answerer.py"});
  if (!p) return std::unexpected(p.error());
  // Python takes a while to load aiortc: the sender says when it can answer at once, so that
  // the offer's clock does not count its start.
  std::string said;
  char buf[256];
  // One byte at a time, so nothing past the first line leaves the pipe before Answer reads it.
  while (said.find('\n') == std::string::npos) {
    auto n = p->ReadStdout(buf, 1);
    if (!n || *n == 0) return base::Fail("aiortc", "aiortc_answerer.py ended before it was ready");
    said.append(buf, *n);
  }
  // A first line without "ready" counts as a failure, and its text goes into the error.
  if (said.find("\"ready\"") == std::string::npos) return base::Fail("aiortc", "aiortc_answerer.py: " + said);
  return std::make_unique<AiortcSender>(std::move(*p));
}

// No script starts here; viewers start with each StartRun.
base::Result<std::unique_ptr<Viewers>> StartAiortc(const Options& opts, ViewerHooks hooks) {
  return std::make_unique<Aiortc>(opts, std::move(hooks));
}

}  // namespace corvantis::rtcprobe
