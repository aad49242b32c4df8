// The host's client of the service's studio-host API: pairing, access tokens, hello,
// the long poll, answers to relayed requests and unpairing. One client serves one
// pairing run or one host link run and is shared by all of that run's tasks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/error.h"
#include "api/transport.h"
#include "base/context.h"
#include "base/error.h"
#include "contract/records.h"
#include "credentials/credentials.h"

namespace corvantis::api {

// The path prefix of the studio-host API (19 characters).
inline constexpr std::string_view kAPIPrefix = "/api/studio-host/v1";
// Seconds the service may hold a poll open.
inline constexpr int kPollWait = 25;

enum class ClaimState { Pending, Gone, Claimed };

struct ClaimResult {
  ClaimState State = ClaimState::Pending;
  contract::PairClaimOutput Claimed;  // set for ClaimState::Claimed
};

// Whether the service can be reached at the origin `server`: "the Corvantis address is not
// a URL", or "Corvantis must be reached over HTTPS" (plain http only for localhost,
// 127.0.0.1 and ::1). Client::New makes the same check.
base::Status CheckServer(std::string_view server);

class Client {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;

  struct Options {
    Now now;  // the system clock when empty
    std::chrono::milliseconds call_timeout{30000};
    std::chrono::milliseconds poll_timeout{40000};
  };

  // Fails with "the Corvantis address is not a URL" or "Corvantis must be reached over
  // HTTPS" (plain http only for localhost, 127.0.0.1 and ::1).
  static base::Result<std::shared_ptr<Client>> New(std::string_view server, std::string_view version);
  static base::Result<std::shared_ptr<Client>> New(std::string_view server, std::string_view version, Options opts);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The scheme, "://" and the host with its port: the base without the API prefix.
  std::string Origin() const;
  const std::string& Base() const { return base_; }
  const std::string& UserAgent() const { return user_agent_; }

  // Every call fails with the context's own error when the caller's context ends, and
  // otherwise with a service Error (see api/error.h).
  base::Result<contract::PairStartOutput> PairStart(const base::Context& ctx, const contract::PairStartInput& in);
  base::Result<ClaimResult> Claim(const base::Context& ctx, std::string_view pairing_id,
                                  const credentials::Credentials& creds);
  base::Result<contract::HelloOutput> Hello(const base::Context& ctx, const credentials::Credentials& creds,
                                            const contract::HelloInput& in);
  base::Result<std::vector<contract::TunnelRequest>> Poll(const base::Context& ctx,
                                                          const credentials::Credentials& creds);
  // 204 and 410 both count as delivered.
  base::Status Respond(const base::Context& ctx, std::string_view request_id, const contract::TunnelResponse& resp,
                       const credentials::Credentials& creds);
  base::Status Unpair(const base::Context& ctx, const credentials::Credentials& creds);

 private:
  struct Call;
  Client(std::string base, std::string user_agent, Options opts, bool direct);

  base::Result<HttpAnswer> send(const base::Context& ctx, const Call& call, const std::string& token);
  base::Result<HttpAnswer> authorised(const base::Context& ctx, const credentials::Credentials& creds,
                                             const Call& call);
  base::Result<std::string> accessToken(const base::Context& ctx, const credentials::Credentials& creds, bool fresh);

  const std::string base_;
  const std::string user_agent_;
  const Options opts_;
  std::unique_ptr<Transport> http_;

  std::mutex mu_;  // guards token_ and until_
  std::string token_;
  std::chrono::system_clock::time_point until_;
};

}  // namespace corvantis::api
