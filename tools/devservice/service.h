// The stand-in service's state and behaviour, apart from HTTP: pairings, hosts, access
// tokens, the relay queue of each host, fault injection and the optional state file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/record.h"
#include "contract/records.h"

namespace corvantis::devservice {

struct Settings {
  std::string origin;           // http://127.0.0.1:PORT, for verification pages
  std::string state_dir;        // where hosts are kept across runs; empty keeps nothing
  int64_t interval_s = 5;       // claim interval handed out with a code
  int64_t pair_ttl_s = 600;     // how long a code lives
  int64_t token_ttl_s = 3600;   // how long an access token lives
  std::vector<std::string> input_origins;  // the start list of hello's inputOrigins
};

// An answer: a status and an optional JSON body (or raw text for injected faults).
struct Reply {
  int status = 200;
  std::optional<base::Json> json = std::nullopt;
  std::optional<std::string> raw = std::nullopt;
  int64_t delay_ms = 0;  // wait this long first (injected faults)
};

// Relay options given by a person or a test.
struct RelayInput {
  std::string id;  // empty: a fresh one
  std::string method = "GET";
  std::string path;
  std::map<std::string, std::string> headers;
  std::optional<std::string> body;        // as text
  std::optional<std::string> bodyBase64;  // or as base64 text, relayed as it is
  int64_t deadline_ms = 60000;            // from now
  std::string signature = "good";         // good, bad or none
  int64_t wait_ms = 60000;
  std::optional<std::string> replayOf;  // the id of a request relayed before, to send again as it was
};
constexpr auto Fields(base::Tag<RelayInput>) {
  using T = RelayInput;
  return std::tuple{base::Field{"id", &T::id}, base::Field{"method", &T::method}, base::Field{"path", &T::path},
                    base::Field{"headers", &T::headers}, base::Field{"body", &T::body},
                    base::Field{"bodyBase64", &T::bodyBase64}, base::Field{"deadlineMs", &T::deadline_ms},
                    base::Field{"signature", &T::signature}, base::Field{"waitMs", &T::wait_ms},
                    base::Field{"replayOf", &T::replayOf}};
}

class Service {
 public:
  explicit Service(Settings s);

  // Reads the state file when one is configured.
  base::Status Load();
  // Ends every wait (long polls, relays) for shutdown.
  void Stop();

  // An injected fault for `call`, taken off its queue.
  std::optional<Reply> TakeFault(const std::string& call);
  // Waits `ms` milliseconds or until Stop.
  void Delay(int64_t ms);

  Reply PairStart(const std::string& body);
  Reply Claim(const std::string& pairing_id, const std::string& body);
  Reply Token(const std::string& body);
  Reply Hello(const std::string& authorization, const std::string& body);
  Reply Poll(const std::string& authorization, const std::string& wait);
  Reply Respond(const std::string& authorization, const std::string& request_id, const std::string& body);
  Reply Unpair(const std::string& authorization);

  Reply DevPairings();
  Reply DevApprove(const std::string& body);
  Reply DevDeny(const std::string& body);
  Reply DevHosts();
  Reply DevRelay(const std::string& host_id, const std::string& body);
  Reply DevRevoke(const std::string& host_id);
  Reply DevProtocol(const std::string& body);
  Reply DevInputOrigins(const std::string& body);
  Reply DevFaults(const std::string& body);
  Reply DevFaultsLeft();

 private:
  enum class PairingState { Pending, Approved, Denied };
  struct Pairing {
    std::string id;
    std::string user_code;
    std::string public_key;  // raw 32 bytes
    std::string public_key_text;
    std::string name, platform, version;
    int64_t expires_ms = 0;
    PairingState state = PairingState::Pending;
    contract::PairClaimOutput claim;
  };
  struct Host {
    std::string id;
    std::string public_key;  // raw 32 bytes
    std::string public_key_text;
    std::string control_token;
    std::string roblox_user_id;
    std::string name, version;
    int64_t paired_ms = 0;
    int64_t last_seen_ms = 0;
    int64_t last_hello_ms = 0;
    std::optional<base::Json> hello;
    bool revoked = false;
    int polling = 0;
    std::deque<std::string> queue;  // relay ids waiting for a poll
  };
  enum class RelayState { Queued, Delivered, Answered, Abandoned };
  struct Relay {
    std::string host_id;
    contract::TunnelRequest request;
    RelayState state = RelayState::Queued;
    std::optional<contract::TunnelResponse> answer;
  };
  struct Fault {
    int status = 0;
    int64_t delay_ms = 0;
    std::string body;
  };

  // Under mu_: the host the bearer token stands for, or the refusal.
  std::variant<Host*, Reply> bearer(const std::string& authorization, int64_t now);
  // Under mu_: checks an assertion and records its jti.
  std::optional<Reply> checkAssertion(const std::string& jwt, const std::string& public_key,
                                      std::string_view audience, const std::string& subject, int64_t now);
  std::string newUserCode();
  base::Json saveJson() const;  // under mu_
  void persist();               // after a change of hosts or protocol; takes mu_

  const Settings s_;
  std::mutex persist_mu_;  // taken before mu_: state file writes in order
  std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;
  int64_t protocol_ = 1;
  std::vector<std::string> input_origins_;  // what hello answers as inputOrigins
  std::map<std::string, Pairing> pairings_;
  std::map<std::string, Host> hosts_;
  std::map<std::string, std::pair<std::string, int64_t>> tokens_;  // token -> host id, expiry (ms)
  std::map<std::string, int64_t> jtis_;                            // seen jti -> expiry (s)
  std::map<std::string, Relay> relays_;
  // The first request relayed under an id that was relayed again since (`relays_` holds the
  // latest), for replays.
  std::map<std::string, contract::TunnelRequest> originals_;
  std::map<std::string, std::deque<Fault>> faults_;
};

}  // namespace corvantis::devservice
