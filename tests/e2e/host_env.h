// A private home for one `corvantis host run` and its command-line clients, each a process.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/signal.h"
#include "control/client.h"
#include "paths/paths.h"
#include "testing/devservice.h"
#include "testing/env.h"
#include "testing/temp_dir.h"
#include "testing/locations.h"

namespace corvantis::e2e {

using namespace std::chrono_literals;

inline constexpr std::string_view kNotRunning =
    "Corvantis is not running. Start it from the Start menu, or run: corvantis\n";

struct HostEnv {
  testing::TempDir dir;
  std::string home = dir.path() + "/home";
  std::string run = dir.path() + "/run";
  // The per-user application data folders (APPDATA, LOCALAPPDATA): where Studio would be
  // installed and where the registry store lives.
  std::string roaming = dir.path() + "/roaming";
  std::string local = dir.path() + "/local";
  std::string server;
  std::vector<std::pair<std::string, std::optional<std::string>>> extra;
  std::vector<std::string> wrap;  // programs the executable is run through (setpriv, prlimit)

  // `server` is the service the host is pointed at; nothing listens on the default.
  explicit HostEnv(std::string server_origin = "http://127.0.0.1:9") : server(std::move(server_origin)) {
    std::filesystem::create_directories(run);
    ::chmod(run.c_str(), 0700);
  }

  base::ProcessOptions Options(std::vector<std::string> args) const {
    base::ProcessOptions o;
    o.argv = wrap;
    o.argv.push_back(testing::CorvantisBin());
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = {{"CORVANTIS_STUDIO_HOST_HOME", home},
             {"XDG_RUNTIME_DIR", run},
             {"CORVANTIS_SERVER", server},
             {"COMPUTERNAME", "E2E-PC"},
             {"APPDATA", roaming},
             {"LOCALAPPDATA", local},
             // Other tests run stand-in Studios of this same user, which a host would find
             // among the running processes; here StudioMCP is never found.
             {"CORVANTIS_STUDIO_MCP", dir.path() + "/no-StudioMCP.exe"}};
    o.env.insert(o.env.end(), extra.begin(), extra.end());
    o.in = base::Stdio::Null;
    o.out = base::Stdio::Pipe;
    o.err = base::Stdio::Pipe;
    o.die_with_parent = true;
    return o;
  }

  base::CommandOutput Command(std::vector<std::string> args) const {
    auto r = base::RunCommand(Options(std::move(args)), {}, 30s);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : base::CommandOutput{};
  }

  // Connects to the host from this process, as a client of its control pipe.
  std::unique_ptr<control::Client> Dial() const {
    testing::ScopedEnv env;
    env.Set("CORVANTIS_STUDIO_HOST_HOME", home).Set("XDG_RUNTIME_DIR", run);
    const paths::Paths p = paths::Resolve();
    auto c = control::Dial(p.Pipe, p.ControlToken(), "e2e", 5s);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? std::move(*c) : nullptr;
  }

  // Watches the host's status until `want` holds for one (true) or 30 s pass (false).
  bool WaitFor(const std::function<bool(const control::Status&)>& want) const {
    auto c = Dial();
    if (!c) return false;
    base::Signal seen;
    auto w = c->Watch(base::Context::Background(), [&](const control::Status& s) {
      if (want(s)) seen.Fire();
    });
    EXPECT_TRUE(w) << (w ? "" : w.error().message());
    const bool ok = w && seen.WaitFor(30s);
    c->Close();
    return ok;
  }
};

// Hands the test's folders and all in them to an account of its own, which the host and
// its clients then run as, with at most `nproc` threads for that whole account (root is not
// bound by a thread limit). False when something could not be handed over.
inline bool RunAsOwnAccount(HostEnv& env, int nproc) {
  const auto id = static_cast<uid_t>(52000 + ::getpid() % 10000);
  std::filesystem::create_directories(env.home);
  bool ok = ::lchown(env.dir.path().c_str(), id, id) == 0;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(env.dir.path(), ec), end; !ec && it != end; it.increment(ec)) {
    ok = ::lchown(it->path().c_str(), id, id) == 0 && ok;
  }
  const std::string uid = std::to_string(id);
  env.wrap = {"setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", "prlimit", "--nproc=" + std::to_string(nproc)};
  return ok && !ec;
}

// Sanitizer builds hold freed memory back on purpose and map memory of their own: a resident
// size measured there says nothing of the program's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentSizeMeansSomething = false;
#else
inline constexpr bool kResidentSizeMeansSomething = true;
#endif

// Threads and resident memory (KiB) of a process, from /proc.
struct Usage {
  int threads = 0;
  long rssKiB = 0;
};
inline Usage UsageOf(int pid) {
  Usage u;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "Threads:") in >> u.threads;
    if (key == "VmRSS:") in >> u.rssKiB;
    in.ignore(1 << 20, '\n');
  }
  return u;
}

// A running `host run`, handed over once its log says it serves. Its log echo is read
// all along, so the host never waits on a full pipe.
struct RunningHost {
  std::optional<base::Process> proc;
  std::string err;  // the echo up to the start; Log() has all of it

  explicit RunningHost(const HostEnv& env) {
    auto o = env.Options({"host", "run"});
    o.out = base::Stdio::Null;
    auto p = base::Process::Start(o);
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    if (!p) return;
    proc.emplace(std::move(*p));
    // The echo of "starting unpaired" or "starting paired" comes after the pipe is served.
    char buf[4096];
    while (!serving()) {
      auto n = proc->ReadStderr(buf, sizeof buf);
      if (!n || *n == 0) break;
      err.append(buf, *n);
    }
    if (!serving()) return;
    drain_ = std::jthread([this] {
      char chunk[4096];
      for (;;) {
        auto n = proc->ReadStderr(chunk, sizeof chunk);
        if (!n || *n == 0) return;
        std::lock_guard lock(mu_);
        log_.append(chunk, *n);
      }
    });
  }
  std::string Log() {
    std::lock_guard lock(mu_);
    return err + log_;
  }
  bool serving() const {
    return err.find("starting unpaired") != std::string::npos || err.find("starting paired") != std::string::npos;
  }
  ~RunningHost() {
    if (proc && !proc->WaitFor(0ms)) proc->Kill(), proc->Wait();
    if (drain_.joinable()) drain_.join();
  }

 private:
  std::mutex mu_;
  std::string log_;
  std::jthread drain_;
};

inline constexpr std::string_view kApprove = "Approve this PC in your browser. Code: ";

// One `host pair` process, read line by line.
struct PairCommand {
  std::optional<base::Process> proc;
  std::string out;

  explicit PairCommand(const HostEnv& env) {
    auto p = base::Process::Start(env.Options({"host", "pair"}));
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    if (p) proc.emplace(std::move(*p));
  }
  ~PairCommand() {
    if (proc && !proc->WaitFor(0ms)) proc->Kill(), proc->Wait();
  }

  // The next line of standard output without its line feed; nothing at the end.
  std::optional<std::string> Line() {
    for (;;) {
      if (auto nl = out.find('\n'); nl != std::string::npos) {
        std::string line = out.substr(0, nl);
        out.erase(0, nl + 1);
        return line;
      }
      char buf[1024];
      auto n = proc->ReadStdout(buf, sizeof buf);
      if (!n || *n == 0) return std::nullopt;
      out.append(buf, *n);
    }
  }
  std::string Rest(bool err) {
    std::string all = err ? "" : out;
    char buf[1024];
    for (;;) {
      auto n = err ? proc->ReadStderr(buf, sizeof buf) : proc->ReadStdout(buf, sizeof buf);
      if (!n || *n == 0) return all;
      all.append(buf, *n);
    }
  }
  int Exit() {
    auto code = proc->WaitFor(30s);
    EXPECT_TRUE(code) << "host pair did not end";
    return code.value_or(-1);
  }

  // Reads the code and the approval address; gives the code as the service knows it.
  std::string Code(std::string* url = nullptr) {
    auto first = Line();
    auto second = Line();
    EXPECT_TRUE(first && first->starts_with(kApprove)) << first.value_or("(nothing)");
    EXPECT_TRUE(second.has_value());
    if (!first || !second || !first->starts_with(kApprove)) return "";
    std::string shown = first->substr(kApprove.size());
    EXPECT_EQ(shown.size(), 9u) << shown;
    EXPECT_EQ(shown[4], '-') << shown;
    if (url) *url = *second;
    return shown.substr(0, 4) + shown.substr(5);
  }
};

inline base::Json statusJSON(const HostEnv& env) {
  auto r = env.Command({"host", "status", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto j = base::ParseJson(r.out);
  EXPECT_TRUE(j && j->is_object()) << r.out;
  return j ? *j : base::Json();
}

inline bool online(const control::Status& s) { return s.State.Kind == "paired" && s.State.Host.Kind == "online"; }

// Pairs the host running in `env` with the service, approved as Roblox user `user`, and waits
// until it is online; its host id, or empty when any step fails.
inline std::string PairAs(testing::DevService& svc, HostEnv& env, const std::string& user) {
  PairCommand pair(env);
  const std::string code = pair.Code();
  std::string hostID = svc.Approve(code, user);
  if (hostID.empty() || pair.Exit() != 0 || !env.WaitFor(online)) return "";
  return hostID;
}

// An open editor of the stand-in's scene: a cloud place of Roblox user 4242 in universe
// "9" + place, named `name`.
inline base::Json SceneEditor(const std::string& id, const std::string& place, const std::string& name) {
  return base::Json{{"id", id},
                    {"mode", "edit"},
                    {"name", name + " (placeId: " + place + ")"},
                    {"identity",
                     {{"userId", "4242"},
                      {"placeId", place},
                      {"universeId", "9" + place},
                      {"creatorId", "4242"},
                      {"creatorType", "User"},
                      {"name", name}}}};
}

// A host paired as Roblox user 4242, its StudioMCP the stand-in reading `scene`, and requests
// relayed to it by the stand-in service.
struct SessionsHost {
  // `svcArgs` are more flags for the stand-in service.
  explicit SessionsHost(const std::vector<std::string>& svcArgs = {}) : svc(withInterval(svcArgs)) {}

  testing::DevService svc;
  HostEnv env{svc.Origin()};
  std::string scene = env.dir.path() + "/scene.json";
  std::optional<RunningHost> host;
  std::string hostID;

  bool Start() {
    if (!svc.ok()) return false;
    env.extra.insert(env.extra.begin(), {{"CORVANTIS_STUDIO_MCP", testing::ToolsDir() + "/fakestudio/corvantis-fakestudio"},
                                         {"FAKESTUDIO_STATE", scene}});
    host.emplace(env);
    if (!host->serving()) return false;
    hostID = PairAs(svc, env, "4242");
    return !hostID.empty();
  }

  void Scene(const base::Json& s) const { ASSERT_TRUE(base::WriteFileAtomic(scene, s.dump())); }

  // A request relayed to the host; the answer with its body read as JSON in "json".
  base::Json Relay(const std::string& method, const std::string& path,
                   const std::optional<base::Json>& body = std::nullopt, base::Json extra = base::Json::object()) {
    base::Json req = {{"method", method}, {"path", path}, {"waitMs", 30000}};
    if (body) req["body"] = body->dump();
    req.update(extra);
    base::Json answer = svc.CallJSON("POST", "/dev/hosts/" + hostID + "/relay", base::DumpCompact(req));
    if (answer["bodyText"].is_string()) {
      auto parsed = base::ParseJson(answer["bodyText"].get<std::string>());
      if (parsed) answer["json"] = *parsed;
    }
    return answer;
  }

  // A session on the live cloud place `place` of user 4242 (universe "9" + place), ready, with
  // the writer's access: its path ("/v1/sessions/ID") and the headers its MCP calls carry.
  // Empty when any step fails (the test has failed then).
  struct Session {
    std::string base;
    base::Json headers;
  };
  Session OpenSession(const std::string& place) {
    base::Json conn = Relay("POST", "/v1/connections", base::Json{{"profile_id", "host_" + hostID}, {"expected_roblox_user_id", "4242"}});
    base::Json ws = Relay("POST", "/v1/workspaces",
                          base::Json{{"kind", "live_cloud_place"},
                                     {"target", {{"place_id", place}, {"universe_id", "9" + place}, {"creator", {{"type", "user"}, {"id", "4242"}}}}}});
    base::Json session = Relay("POST", "/v1/sessions", base::Json{{"connection_id", conn["json"]["id"]}, {"workspace_id", ws["json"]["id"]}});
    EXPECT_EQ(session["json"]["status"], "ready") << session.dump();
    if (session["json"]["status"] != "ready") return {};
    const std::string base = "/v1/sessions/" + session["json"]["id"].get<std::string>();
    base::Json lease = Relay("POST", base + "/writer-lease", base::Json{{"expected_generation", 1}})["json"];
    base::Json access = Relay("POST", base + "/access",
                              base::Json{{"expected_generation", 1}, {"lease_id", lease["id"]}, {"expected_lease_fence", lease["fence"]}});
    EXPECT_EQ(access["status"], 200) << access.dump();
    if (access["status"] != 200) return {};
    return {base, base::Json{{"authorization", "Bearer " + access["json"]["access_token"].get<std::string>()}}};
  }

  // An MCP request on `session`, relayed; the answer as Relay gives it.
  base::Json Mcp(const Session& session, const base::Json& rpc) {
    return Relay("POST", session.base + "/mcp", rpc, {{"headers", session.headers}});
  }

 private:
  static std::vector<std::string> withInterval(std::vector<std::string> args) {
    args.insert(args.begin(), {"--interval", "1"});
    return args;
  }
};

}  // namespace corvantis::e2e
