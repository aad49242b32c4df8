// corvantis-devservice: a stand-in of the Corvantis service's studio-host API for
// development and tests. It listens on loopback over plain http.
#include <httplib.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server.h"
#include "service.h"

namespace {

// Printed as it stands by --help; the raw string keeps its quotes and line breaks.
constexpr std::string_view kUsage = R"(Usage: corvantis-devservice [options]

A stand-in of the Corvantis service's studio-host API (/api/studio-host/v1) for
development and tests. It listens on loopback over plain http; point a host at it
with CORVANTIS_SERVER=http://127.0.0.1:PORT. The first line it prints is
"listening on http://HOST:PORT".

Options:
  --listen HOST:PORT     address to listen on (default 127.0.0.1:0; port 0 picks a free
                         port). HOST must be loopback: 127.x.x.x, ::1 or localhost.
  --state DIR            keep hosts and the protocol in DIR/devservice-state.json across
                         runs (pairings in progress, tokens and requests stay in memory)
  --interval SECONDS     claim interval handed out with a code (default 5)
  --pair-ttl SECONDS     how long a code stays valid (default 600)
  --token-ttl SECONDS    how long an access token lives (default 3600)
  --input-origin ORIGIN  an origin announced in hello's inputOrigins (repeatable, at most 8);
                         POST /dev/input-origins replaces the list
  --help                 this text

Development surface (JSON bodies; refusals are {"code": "..."}):
  GET  /dev/pairings               pending pairings: {"pairings":[{"pairingId","userCode",
                                   "name","platform","version","publicKey","expiresAt"}]}
  POST /dev/approve                {"userCode":"ABCDEFGH","robloxUserId":"123"} -> {"hostId":...}
                                   (the code may be written ABCD-EFGH, in any case)
  POST /dev/deny                   {"userCode":"ABCDEFGH"}: the next claim is answered 410
  GET  /dev/hosts                  {"hosts":[{"hostId","name","version","robloxUserId",
                                   "publicKey","pairedAt","lastSeenAt","lastHelloAt",
                                   "polling","revoked","queued","hello"}]}
  POST /dev/hosts/{hostId}/relay   {"method","path","headers","body","deadlineMs",
                                   "signature":"good|bad|none"} relays one request to the
                                   host and waits up to 60 s (or "waitMs") for its answer:
                                   {"id","status","headers","body","bodyText"}, or 504
                                   {"code":"timeout","id"}; "id" is the request id used.
                                   "body" is the request body as text (sent base64-encoded,
                                   as the service relays bodies); "bodyBase64" gives it
                                   encoded instead. "deadlineMs" (default 60000) is counted
                                   from now. "id" reuses a request id (replay tests).
                                   "bodyText" is the answer's body decoded.
                                   {"replayOf":ID} (with "waitMs" the only other member
                                   read) sends the request first relayed with id ID again,
                                   byte for byte: same id, deadline, headers, signature and
                                   body; an unknown ID is 404 "not_found", one still waiting
                                   for its answer 409 "id_in_use".
  POST /dev/hosts/{hostId}/revoke  the host's calls are refused 403 "host_revoked" from now on
  POST /dev/protocol               {"protocol":2}: the protocol hello answers with
  POST /dev/input-origins          {"origins":["https://127.0.0.1:8443"]} (at most 8 strings):
                                   the inputOrigins that later hello answers carry, in place
                                   of the --input-origin list; answers {"origins":[...]}
  POST /dev/faults                 {"call":"hello|poll|token|respond|pair|claim|unpair",
                                   "status":503,"count":3,"delayMs":0,"body":"..."}: the next
                                   "count" calls of that kind wait "delayMs", then answer
                                   "status" with "body" (status 0: only the wait, then the
                                   usual answer; count 0 clears that call's faults)
  GET  /dev/faults                  {"poll":997,...}: the injected faults not yet taken, by
                                   call (a call that never had any is left out)
  GET  /  or  /pair?code=...       a page to approve or deny a code by hand
)";

// Checks spelling only: any name starting "127." passes. main strips IPv6 brackets first, so
// "[::1]" arrives here as "::1".
bool loopbackHost(std::string_view h) { return h == "localhost" || h == "::1" || h.starts_with("127."); }

// Accepts only a whole decimal integer: from_chars stops at the first non-digit and the end check
// refuses leftovers, so "5s", "+5" and "" fail, and an out-of-range value fails through ec.
bool parseInt(std::string_view s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Returns 2, the exit code for a bad command line, so each caller can write return usage(...).
int usage(const char* msg) {
  std::fprintf(stderr, "corvantis-devservice: %s\n(see --help)\n", msg);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvantis;
  std::string listen = "127.0.0.1:0";
  devservice::Settings settings;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument as the option's value and moves i past it, so the loop does not read
    // it as an option; false when no argument follows.
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    } else if (a == "--listen") {
      if (!value(listen)) return usage("--listen needs HOST:PORT");
    } else if (a == "--state") {
      if (!value(settings.state_dir)) return usage("--state needs a folder");
    } else if (a == "--interval" || a == "--pair-ttl" || a == "--token-ttl") {
      int64_t n = 0;
      // Zero and negative values are refused for all three durations.
      if (!value(v) || !parseInt(v, n) || n <= 0) return usage((a + " needs a positive number of seconds").c_str());
      (a == "--interval" ? settings.interval_s : a == "--pair-ttl" ? settings.pair_ttl_s : settings.token_ttl_s) = n;
    } else if (a == "--input-origin") {
      if (!value(v)) return usage("--input-origin needs an origin");
      settings.input_origins.push_back(v);
    } else {
      return usage(("unknown argument " + a).c_str());
    }
  }
  // Checked after the loop, once every repeated --input-origin has been collected; a ninth one
  // fails.
  if (settings.input_origins.size() > 8) return usage("at most 8 input origins");

  // The last colon separates the port, because an IPv6 host holds colons: "[::1]:8080" gives host
  // "[::1]" and port "8080".
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return usage("--listen needs HOST:PORT");
  std::string host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int64_t port = 0;
  // Port 0 is allowed and means a free port is picked when binding.
  if (!parseInt(std::string_view(listen).substr(colon + 1), port) || port < 0 || port > 65535) {
    return usage("--listen needs a port from 0 to 65535");
  }
  if (!loopbackHost(host)) return usage("--listen must name a loopback address");

  // SIGINT and SIGTERM end the service through a thread that waits for them.
  sigset_t set;
  // Blocked here, before the server makes any threads, so that threads made later inherit the mask
  // and SIGINT and SIGTERM stay pending for sigwait in the stopper instead of ending the process.
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  httplib::Server server;
  // Each request runs on a pool thread, and a relay holds its thread while it waits for the host's
  // answer, so the pool is large.
  server.new_task_queue = [] { return new httplib::ThreadPool(96); };
  // 64 << 20 is 67,108,864 bytes, the largest request body accepted.
  server.set_payload_max_length(size_t{64} << 20);
  // Idle connections are let go soon, so that a stop is not held up by them.
  server.set_keep_alive_timeout(1);
  // A host holding a colon is an IPv6 address, which needs the AF_INET6 family to bind.
  if (host.find(':') != std::string::npos) server.set_address_family(AF_INET6);

  int bound = 0;
  // With port 0 the port actually bound comes back from the bind, and a non-positive value means
  // failure; the origin below must carry that real port.
  if (port == 0) {
    bound = server.bind_to_any_port(host);
    if (bound <= 0) {
      std::fprintf(stderr, "corvantis-devservice: cannot listen on %s\n", listen.c_str());
      return 1;
    }
  } else {
    if (!server.bind_to_port(host, static_cast<int>(port))) {
      std::fprintf(stderr, "corvantis-devservice: cannot listen on %s\n", listen.c_str());
      return 1;
    }
    bound = static_cast<int>(port);
  }
  // Brackets are put back for the URL: "::1" is shown as "[::1]".
  std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  settings.origin = "http://" + shown + ":" + std::to_string(bound);

  // The Service gets the settings with the origin already filled in, and is loaded before its
  // routes are registered; a load failure ends the program with 1.
  devservice::Service service(settings);
  if (auto st = service.Load(); !st) {
    std::fprintf(stderr, "corvantis-devservice: %s\n", st.error().message().c_str());
    return 1;
  }
  devservice::Route(server, service);

  // Waits for either signal, then stops the service and the server, which makes listen_after_bind
  // return in main. The thread is detached because main may end without a signal.
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&set, &sig);
    service.Stop();
    server.stop();
  });
  stopper.detach();

  // Flushed at once, because a parent reading stdout through a pipe would otherwise not see the
  // line while the server runs.
  std::printf("listening on %s\n", settings.origin.c_str());
  std::fflush(stdout);
  // Blocks until server.stop or a failure; the service is stopped afterwards as well, for the case
  // where listening ends without a signal.
  bool ok = server.listen_after_bind();
  service.Stop();
  return ok ? 0 : 1;
}
