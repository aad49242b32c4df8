// Our multicast DNS resolver, as the peer uses it for a viewer's ".local" candidate, against
// the responder of another stack (aioice's, in mdns_responder.py) on the namespace's loopback.
#include <chrono>
#include <cstdio>

#include "base/process.h"
#include "probe.h"
#include "rnd/rnd.h"
#include "rtc/mdns.h"

namespace corvantis::rtcprobe {

// The done lambda prints the one compact JSON object built in `out` and flushes it, then passes
// back its exit code; each return below goes through it, so the caller gets exactly one line per
// check.
int CheckMdns(const Options& opts) {
  base::Json out = base::Json::object();
  auto done = [&](int code) {
    std::fputs((base::DumpCompact(out) + "\n").c_str(), stdout);
    std::fflush(stdout);
    return code;
  };
  char name[40];
  // A random 32-bit value makes the name differ between checks, e.g. "probe-1a2b3c4d.local": 23
  // characters plus the terminator, well inside the 40-byte buffer.
  std::snprintf(name, sizeof name, "probe-%08x.local", rnd::U32());
  base::ProcessOptions o;
  o.argv = {opts.python, opts.dir + "/mdns_responder.py", name, "127.0.0.2"};
  o.in = base::Stdio::Pipe;
  o.out = base::Stdio::Pipe;
  o.die_with_parent = true;
  auto responder = base::Process::Start(o);
  if (!responder) {
    out["error"] = responder.error().message();
    return done(1);
  }
  // The responder says when it listens.
  std::string said;
  char buf[512];
  // Reads until the first newline; a failed or zero-length read ends the loop early, and the
  // partial text becomes part of the error below.
  while (said.find('\n') == std::string::npos) {
    auto n = responder->ReadStdout(buf, sizeof buf);
    if (!n || *n == 0) break;
    said.append(buf, *n);
  }
  if (said.find("\"ready\"") == std::string::npos) {
    out["error"] = "the responder did not start: " + said;
    responder->Kill();
    responder->Wait();
    return done(1);
  }
  // Only the resolve call is timed, and its context stops it after 5 s, so "ms" measures our
  // resolver alone.
  const auto start = std::chrono::steady_clock::now();
  auto address = rtc::NewMdnsResolver()->Resolve(name, base::Context::Background().WithTimeout(std::chrono::seconds(5)));
  const auto took = std::chrono::steady_clock::now() - start;
  // Closing stdin comes first; the responder then gets up to 5 s before it is killed, and Wait
  // reaps it either way, before any result is printed.
  responder->CloseStdin();
  if (!responder->WaitFor(std::chrono::seconds(5))) responder->Kill();
  responder->Wait();
  out["name"] = name;
  if (!address) {
    out["error"] = address.error().message();
    return done(1);
  }
  out["address"] = address->ToString();
  out["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  // Success needs both a resolved address and the exact address the responder was started with.
  return done(address->ToString() == "127.0.0.2" ? 0 : 1);
}

}  // namespace corvantis::rtcprobe
