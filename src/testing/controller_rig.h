// Test support: a controller over the real Studio port of this PC, with the stand-in
// StudioMCP server as its child reading a scene file the test writes, a clock the test moves,
// and signed requests. The user's folders (APPDATA, LOCALAPPDATA) are the rig's own, so the
// stand-in Studio can be installed and launched without touching the real ones.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/timefmt.h"
#include "contract/records.h"
#include "contract/tunnel_signature.h"
#include "controller/controller.h"
#include "logx/logx.h"
#include "studio/mcp.h"
#include "studio/port.h"
#include "testing/env.h"
#include "testing/locations.h"
#include "testing/temp_dir.h"

namespace corvantis::testing {

struct ControllerRigOptions {
  // Installs the route groups under test.
  std::function<void(controller::Controller&)> install;
  std::shared_ptr<controller::ViewPort> view;
  int64_t readyTimeout = 0;  // default when not positive
  bool launch = true;
  std::function<bool(std::string_view)> mcpOff;
  logx::Log log;  // the controller's log; none by default
  studio::LocalLimits limits;  // how long the Studio port waits for the stand-in
  // Given the rig's Studio port, gives the one the controller uses (a test may watch the
  // calls through a port of its own that passes them on); default: the rig's port itself.
  std::function<std::shared_ptr<studio::Port>(std::shared_ptr<studio::Port>)> wrapStudio;
  std::shared_ptr<api::Transport> client;  // the HTTP client of remote inputs; default: the controller's own
  controller::fetchLimits inputLimits;
};

class ControllerRig {
 public:
  static constexpr std::string_view kToken = "rig-control-token-0123456789abcdef";
  static constexpr std::string_view kProfile = "host_rig";
  // 2026-01-01T00:00:00Z
  static constexpr int64_t kStart = 1767225600000;

  using Options = ControllerRigOptions;

  explicit ControllerRig(Options o = {}) {
    env_.Set("APPDATA", dir_.path() + "/roaming")
        .Set("LOCALAPPDATA", dir_.path() + "/local")
        .Set("CORVANTIS_STUDIO_MCP", std::nullopt);
    scene_ = dir_.path() + "/scene.json";
    Scene(base::Json{{"studios", base::Json::array()}});
    const std::string scene = scene_;
    const std::string fake = Fake();
    mcp = std::make_shared<studio::MCP>(
        [scene, fake] { return base::Result<std::optional<studio::Command>>(studio::Command{fake, {"--state", scene}}); },
        "corvantis", "1");
    studio = std::make_shared<studio::Local>(mcp, o.limits);
    std::shared_ptr<studio::Port> port = studio;
    if (o.wrapStudio) port = o.wrapStudio(port);
    controller::ControllerOptions co;
    co.clock = [this] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(now_.load())); };
    co.view = std::move(o.view);
    co.readyTimeout = o.readyTimeout;
    co.mcpOff = std::move(o.mcpOff);
    co.log = std::move(o.log);
    co.client = std::move(o.client);
    co.inputLimits = o.inputLimits;
    auto c = controller::Controller::New(std::string(kToken), std::string(kProfile), port, o.launch, Places(), Inputs(),
                                         std::move(co));
    EXPECT_TRUE(c.has_value());
    if (!c) return;
    ctl = *c;
    if (o.install) o.install(*ctl);
  }

  // The stand-in Studio program.
  static std::string Fake() { return ToolsDir() + "/fakestudio/corvantis-fakestudio"; }
  // Runs the stand-in with `args` in the rig's folders (install, sign-in, mcp-switch).
  void RunFake(std::vector<std::string> args) const {
    base::ProcessOptions o;
    o.argv = {Fake()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    auto r = base::RunCommand(o, {}, std::chrono::seconds(30));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->exit_code, 0) << r->err;
  }

  // Replaces the scene the stand-in StudioMCP server reads at every call.
  void Scene(const base::Json& scene) const { ASSERT_TRUE(base::WriteFileAtomic(scene_, scene.dump())); }
  const std::string& ScenePath() const { return scene_; }
  std::string Places() const { return dir_.path() + "/places"; }
  std::string Inputs() const { return dir_.path() + "/inputs"; }
  const std::string& Root() const { return dir_.path(); }

  // The controller's clock, in Unix ms.
  int64_t Now() const { return now_.load(); }
  void Advance(std::chrono::milliseconds d) { now_ += d.count(); }

  // A request as the service relays it: a fresh id, a deadline 5 minutes ahead and, unless
  // `sign` is false, the signature.
  contract::TunnelRequest Request(std::string method, std::string path, std::optional<std::string> body = std::nullopt,
                                  std::map<std::string, std::string> headers = {}) {
    contract::TunnelRequest r;
    r.id = "rig-" + std::to_string(++nextID_);
    r.method = std::move(method);
    r.path = std::move(path);
    if (body) r.body = base::Base64Encode(*body, base::B64::Std);
    r.headers = std::move(headers);
    r.deadline = base::ISO(now_.load() + 5 * 60 * 1000);
    return r;
  }
  static contract::TunnelRequest Signed(contract::TunnelRequest r) {
    r.headers[std::string(contract::kSignatureHeader)] = contract::TunnelSignatureHeader(std::string(kToken), r);
    return r;
  }
  // Sends a signed request; `body` as is (JSON text or raw bytes).
  contract::TunnelResponse Send(std::string method, std::string path, std::optional<std::string> body = std::nullopt,
                                std::map<std::string, std::string> headers = {}) {
    return ctl->Handle(Signed(Request(std::move(method), std::move(path), std::move(body), std::move(headers))));
  }
  contract::TunnelResponse Send(std::string method, std::string path, const base::Json& body,
                                std::map<std::string, std::string> headers = {}) {
    return Send(std::move(method), std::move(path), std::optional<std::string>(body.dump()), std::move(headers));
  }

  // The answer's body as text, or "<null>".
  static std::string Text(const contract::TunnelResponse& r) {
    return r.body ? base::Base64Decode(*r.body, base::B64::Std).value_or("<bad base64>") : "<null>";
  }
  // The answer's body as JSON (null when it is none or not JSON).
  static base::Json JSON(const contract::TunnelResponse& r) {
    return base::Json::parse(Text(r), nullptr, false).is_discarded() ? base::Json() : base::Json::parse(Text(r));
  }

  std::shared_ptr<studio::MCP> mcp;
  std::shared_ptr<studio::Local> studio;
  std::shared_ptr<controller::Controller> ctl;

 private:
  TempDir dir_;
  ScopedEnv env_;
  std::string scene_;
  std::atomic<int64_t> now_{kStart};
  std::atomic<int> nextID_{0};
};

}  // namespace corvantis::testing
