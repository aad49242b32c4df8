// Test support: a Studio port that passes every call on to another one, for tests that watch
// or hold some of the calls on their way to the real port (they override those).
#pragma once

#include <memory>
#include <utility>

#include "studio/port.h"

namespace corvantis::testing {

class ForwardingPort : public studio::Port {
 public:
  explicit ForwardingPort(std::shared_ptr<studio::Port> port) : real(std::move(port)) {}

  base::Result<studio::ToolResult> Call(const base::Context& ctx, std::string_view tool, base::Value::Object args,
                                        std::chrono::milliseconds limit) override {
    return real->Call(ctx, tool, std::move(args), limit);
  }
  int Close(const studio::Launch& launch) override { return real->Close(launch); }
  base::Result<std::optional<studio::Identity>> Identify(const base::Context& ctx,
                                                         std::string_view nativeID) override {
    return real->Identify(ctx, nativeID);
  }
  base::Status OpenFile(const std::string& path) override { return real->OpenFile(path); }
  base::Status OpenPlace(std::string_view placeID, std::string_view universeID) override {
    return real->OpenPlace(placeID, universeID);
  }
  void Reconnect() override { real->Reconnect(); }
  base::Result<std::vector<studio::Open>> Studios(const base::Context& ctx) override { return real->Studios(ctx); }
  base::Result<std::vector<base::Value>> Tools(const base::Context& ctx) override { return real->Tools(ctx); }

 protected:
  const std::shared_ptr<studio::Port> real;
};

}  // namespace corvantis::testing
