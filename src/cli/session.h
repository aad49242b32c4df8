// Adapts the tunnel router (controller::Controller) to what the daemon needs of a link's
// request handler, and builds it for each link.
#pragma once

#include <functional>
#include <memory>

#include "controller/controller.h"
#include "daemon/daemon.h"
#include "logx/logx.h"
#include "paths/paths.h"

namespace corvantis::cli {

class session final : public daemon::Controller {
 public:
  explicit session(std::shared_ptr<controller::Controller> c) : c_(std::move(c)) {}

  void AllowInputs(const std::vector<std::string>& origins) override { c_->AllowInputs(origins); }
  std::vector<std::string> Capabilities() override { return c_->Capabilities(); }
  contract::TunnelResponse Handle(const contract::TunnelRequest& req) override { return c_->Handle(req); }
  void StopAll() override { c_->StopAll(); }
  std::string WakeTarget() override { return c_->WakeTarget(); }
  // The router's work entries as Work records; always a list, possibly empty.
  std::vector<control::Work> Work() override;

 private:
  std::shared_ptr<controller::Controller> c_;
};

// The NewController hook of the daemon for `p`, with the Studio port `studio` and `log`.
daemon::NewControllerFunc NewController(const paths::Paths& p, std::shared_ptr<controller::StudioPort> studio,
                                        logx::Log log);

}  // namespace corvantis::cli
