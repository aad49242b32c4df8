/*
 * Sets up the probe's private network and the faults placed on it, using `unshare` and the `ip`,
 * `tc` and `nft` tools. Every tool call goes through RunNetCommand, which turns a non-zero exit
 * into an error carrying the joined command line and the tool's output. EnterPrivateNetwork has to
 * come first. The later calls change `lo` and the nftables of the namespace it creates, and
 * without it they would act on the host's network instead.
 */
#include "netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/process.h"

namespace corvantis::rtcprobe {

namespace {

// Returns false when opening or writing fails; the stream's state after the flush reflects both.
bool writeFile(const char* path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  f.flush();
  return static_cast<bool>(f);
}

}  // namespace

base::Status RunNetCommand(const std::vector<std::string>& argv) {
  base::ProcessOptions o;
  o.argv = argv;
  o.in = base::Stdio::Null;
  auto out = base::RunCommand(o, {}, std::chrono::seconds(20));
  if (!out) return std::unexpected(out.error());
  if (out->exit_code != 0) {
    std::string line;
    // Joins the arguments with single spaces, e.g. "ip link set lo up: <stderr>"; stdout is quoted
    // only when stderr is empty.
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    return base::Fail("net_command", line + ": " + (out->err.empty() ? out->out : out->err));
  }
  return base::Ok();
}

base::Status EnterPrivateNetwork(bool multicast) {
  // The ids are read before unshare, because once in a new user namespace with no mapping yet, the
  // process sees the overflow ids rather than its real ones.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) {
      return base::Fail("netns", std::string("a network namespace cannot be made: ") + std::strerror(errno));
    }
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      return base::Fail("netns", std::string("a user and network namespace cannot be made: ") + std::strerror(errno));
    }
    // The kernel requires "deny" in setgroups before an unprivileged process may write gid_map.
    // Each map line ("0 <outer id> 1") maps exactly one id, our own, to root inside.
    if (!writeFile("/proc/self/setgroups", "deny") ||
        !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return base::Fail("netns", "the user namespace's identities cannot be mapped");
    }
  }
  if (auto s = RunNetCommand({"ip", "link", "set", "lo", "up"}); !s) return s;
  if (auto s = RunNetCommand({"ip", "addr", "add", "127.0.0.2/8", "dev", "lo"}); !s) return s;
  if (multicast) {
    // Multicast DNS on the loopback interface: without a route for the groups, joining one
    // fails (no device) and so does sending to it; from 127.0.0.1, not from no address.
    if (auto s = RunNetCommand({"ip", "route", "add", "224.0.0.0/4", "dev", "lo", "src", "127.0.0.1"}); !s) return s;
  }
  return base::Ok();
}

base::Status CapLoopback(int kbps) {
  // Token bucket filter on the root of `lo`, e.g. kbps 500 gives "rate 500kbit"; since everything
  // in the namespace runs over `lo`, the cap covers all of the probe's traffic.
  return RunNetCommand({"tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", std::to_string(kbps) + "kbit",
                        "burst", "16kb", "latency", "50ms"});
}

base::Status DropFromPorts(const std::vector<int>& ports, int percent) {
  std::string set;
  // Builds an nftables set body, e.g. ports {5000, 5001} give "5000, 5001", placed in the rule as
  // "{ 5000, 5001 }".
  for (int p : ports) set += (set.empty() ? "" : ", ") + std::to_string(p);
  if (auto s = RunNetCommand({"nft", "add", "table", "inet", "rtcprobe"}); !s) return s;
  // The output hook sees only packets sent from within this namespace, which is where both ends of
  // each connection live.
  if (auto s = RunNetCommand({"nft", "add", "chain", "inet", "rtcprobe", "out",
                              "{ type filter hook output priority 0; }"});
      !s) {
    return s;
  }
  // numgen random mod 100 yields 0 to 99, so "< percent" matches that many of the hundred values,
  // e.g. percent 10 drops values 0 to 9, about one packet in ten.
  return RunNetCommand({"nft", "add", "rule", "inet", "rtcprobe", "out", "udp", "sport", "{ " + set + " }", "numgen",
                        "random", "mod", "100", "<", std::to_string(percent), "drop"});
}

}  // namespace corvantis::rtcprobe
