// corvantis-rtcprobe: our WebRTC peer against real viewers, in a network of its own.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "netns.h"
#include "probe.h"

namespace {

using corvantis::rtcprobe::Fault;
using corvantis::rtcprobe::Options;

constexpr std::string_view kUsage = R"(Usage:
  corvantis-rtcprobe [--peer chromium|aiortc] [--viewers 1-4] [--runs N] [--seconds S] [--cap KBPS]
      [--fault bad-fingerprint|no-h264|vanish|loss:PCT] [--turn udp|tcp|tls] [--pattern noise]
      [--fast-timers] [--answerer ours|aiortc]
  corvantis-rtcprobe --offer-file FILE [--playout immediate|short]
  corvantis-rtcprobe --mdns-check

Runs the live view's WebRTC peer against real viewers (headless Chromium, or aiortc) in a
network namespace of its own that has only the loopback interface, and prints one JSON line
per viewer and run, then {"summary":true,"ok","firstFrameMsMedian","error"}. It exits 0 when
the scenario behaved as it should:
  normal            every viewer decodes 1280x720 frames
  bad-fingerprint   the offer's fingerprint is changed: the peer fails, nothing is decoded
  no-h264           the viewer offers VP8 only: the answer is refused with the error text
  vanish            the viewer is killed after its first frames: disconnected, then failed
  loss:PCT          PCT % of our packets are dropped once connected: NACKs are answered

  --peer            the viewers: chromium (default) or aiortc
  --viewers N       viewers per run, 1-4 (default 1)
  --runs N          runs, one after another (default 1)
  --seconds S       how long each run lasts after its first frame (default: until shown)
  --cap KBPS        caps the loopback interface (a token bucket)
  --turn T          our side sends only through a TURN server (coturn) over udp, tcp or tls
  --pattern noise   encodes noise instead of the moving pattern
  --fast-timers     disconnected after 1 s of silence and failed 2 s later
  --answerer A      who answers the viewers: ours (default), or aiortc as the reference
                    our figures are read against (its states stand for ours)
  --offer-file F    answers the offer in F and prints {"answer","profile","payloadType"}
                    or {"error"}, without a namespace
  --playout P       with --offer-file: the playout delay to ask for, immediate or short
  --mdns-check      resolves a name that aioice's multicast DNS responder publishes in the
                    namespace with our resolver: {"name","address","ms"} or {"error"}
)";

// Prints the reason and the full usage to standard error; exit code 2 marks bad arguments.
int usage(const std::string& why) {
  std::fprintf(stderr, "corvantis-rtcprobe: %s\n\n%s", why.c_str(), kUsage.data());
  return 2;
}

// Accepts only a whole number within lo to hi: with 1 to 4, "5" fails the range, "3x" fails
// because used stops at 1, and an empty or out-of-range text throws and is caught; stoi still
// takes a leading sign or leading blanks.
bool number(std::string_view text, int lo, int hi, int& out) {
  try {
    size_t used = 0;
    const int n = std::stoi(std::string(text), &used);
    if (used != text.size() || n < lo || n > hi) return false;
    out = n;
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // args leaves out the program name.
  std::vector<std::string> args(argv + 1, argv + argc);
  // The browser's process tree is ended through this program as its guard.
  if (!args.empty() && args[0] == corvantis::base::kTreeGuardRole) {
    return corvantis::base::RunTreeGuard(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  Options opts;
  std::string offer_file, playout;
  bool mdns_check = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // value takes the next argument and moves i past it; at the end of the list it returns false,
    // so the caller reports the missing value.
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    } else if (a == "--peer") {
      if (!value(v) || (v != "chromium" && v != "aiortc")) return usage("--peer takes chromium or aiortc");
      opts.peer = v;
    } else if (a == "--viewers") {
      if (!value(v) || !number(v, 1, 4, opts.viewers)) return usage("--viewers takes 1 to 4");
    } else if (a == "--runs") {
      if (!value(v) || !number(v, 1, 1000, opts.runs)) return usage("--runs takes a count");
    } else if (a == "--seconds") {
      int s = 0;
      if (!value(v) || !number(v, 1, 3600, s)) return usage("--seconds takes a number of seconds");
      // seconds is set only for a valid value; without --seconds it keeps its default from
      // Options.
      opts.seconds = s;
    } else if (a == "--cap") {
      if (!value(v) || !number(v, 50, 1'000'000, opts.cap_kbps)) return usage("--cap takes kbit/s");
    } else if (a == "--fault") {
      if (!value(v)) return usage("--fault takes a fault");
      if (v == "bad-fingerprint") {
        opts.fault = Fault::bad_fingerprint;
      } else if (v == "no-h264") {
        opts.fault = Fault::no_h264;
      } else if (v == "vanish") {
        opts.fault = Fault::vanish;
      } else if (v.rfind("loss:", 0) == 0 && number(std::string_view(v).substr(5), 1, 99, opts.loss_pct)) {
        opts.fault = Fault::loss;
      } else {
        return usage("unknown fault " + v);
      }
    } else if (a == "--turn") {
      if (!value(v) || (v != "udp" && v != "tcp" && v != "tls")) return usage("--turn takes udp, tcp or tls");
      opts.turn = v;
    } else if (a == "--pattern") {
      if (!value(v) || v != "noise") return usage("--pattern takes noise");
      opts.noise = true;
    } else if (a == "--mdns-check") {
      mdns_check = true;
    } else if (a == "--answerer") {
      if (!value(v) || (v != "ours" && v != "aiortc")) return usage("--answerer takes ours or aiortc");
      opts.answerer = v;
    } else if (a == "--fast-timers") {
      opts.fast_timers = true;
    } else if (a == "--offer-file") {
      // An empty --offer-file value counts as not given, since the offer mode is chosen by a
      // non-empty name below.
      if (!value(offer_file)) return usage("--offer-file takes a file");
    } else if (a == "--playout") {
      if (!value(playout) || (playout != "immediate" && playout != "short")) {
        return usage("--playout takes immediate or short");
      }
    } else {
      return usage("unknown argument " + a);
    }
  }
  // Offer-file mode runs before any namespace is set up, and only the file and the playout reach
  // it.
  if (!offer_file.empty()) return corvantis::rtcprobe::AnswerOfferFile(offer_file, playout);

  // Scripts are looked up in the executable's folder, and the executable itself is the browser's
  // tree guard.
  opts.self = corvantis::base::SelfExecutable();
  opts.dir = std::filesystem::path(opts.self).parent_path().string();
  // CORVANTIS_CHROMIUM, when set, chooses the browser program.
  if (const char* c = std::getenv("CORVANTIS_CHROMIUM")) opts.chromium = c;
  // Before any thread starts: a process joins a new user namespace only while it has one thread.
  if (auto s = corvantis::rtcprobe::EnterPrivateNetwork(mdns_check); !s) {
    // A failure to enter the network still prints the single summary line in its usual shape, with
    // ok false and the error as a JSON string.
    std::printf("{\"summary\":true,\"ok\":false,\"firstFrameMsMedian\":null,\"error\":%s}\n",
                corvantis::base::DumpCompact(corvantis::base::Json(s.error().message())).c_str());
    return 1;
  }
  // --mdns-check takes precedence over the scenario, and the scenario options then only feed
  // CheckMdns.
  return mdns_check ? corvantis::rtcprobe::CheckMdns(opts) : corvantis::rtcprobe::RunScenario(opts);
}
