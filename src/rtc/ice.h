// ICE for one viewer: our candidates for the answer, the viewer's from the offer, connectivity
// checks and consent, and the datagrams of the selected pair. We are always the controlled
// side (the viewer offers); there is no trickle, so all our candidates go into the answer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "rtc/loop.h"

namespace corvantis::rtc {

// A TURN server, its address already resolved (libnice takes addresses, not names).
struct IceRelay {
  enum class Transport { Udp, Tcp };
  std::string ip;
  uint16_t port = 0;
  Transport transport = Transport::Udp;
  std::string username, credential;
};

struct IceSettings {
  std::optional<std::pair<std::string, uint16_t>> stun;  // a STUN server's address and port
  std::vector<IceRelay> relays;
  bool relay_only = false;   // every path goes through a relay
  bool controlling = false;  // only a test's other side controls
  // The addresses host candidates are gathered on; empty gives LocalAddresses().
  std::vector<std::string> addresses;
};

enum class IceState { Checking, Connected, Failed };

class Ice {
 public:
  struct Events {
    std::function<void()> gathered;                        // gathering finished
    std::function<void(IceState)> state;                   // on each change
    std::function<void(std::span<const uint8_t>)> packet;  // a datagram from the viewer
  };

  // Makes the agent on `loop` and starts gathering. Everything here runs on the loop's thread,
  // and so do the events.
  static base::Result<std::unique_ptr<Ice>> New(Loop& loop, IceSettings settings, Events events);
  virtual ~Ice() = default;

  virtual std::string Ufrag() const = 0;
  virtual std::string Password() const = 0;
  virtual bool Gathered() const = 0;
  // Our candidates so far, each as SDP's attribute value ("candidate:1 1 UDP ...").
  virtual std::vector<std::string> Candidates() const = 0;

  // The viewer's credentials and candidates (attribute values as in the offer; those libnice
  // cannot read are skipped). `complete` says the viewer listed all its candidates.
  virtual base::Status SetRemote(const std::string& ufrag, const std::string& password,
                                 const std::vector<std::string>& candidates, bool complete) = 0;
  // One more of the viewer's candidates (a resolved multicast DNS name, say).
  virtual void AddRemote(const std::string& candidate) = 0;

  // Sends a datagram on the selected pair; false when it could not be sent.
  virtual bool Send(std::span<const uint8_t> datagram) = 0;
  // The selected pair's local candidate type ("host", "srflx", "prflx" or "relay"), or empty.
  virtual std::string SelectedType() const = 0;
};

// The machine's addresses for host candidates: those of interfaces that are up, loopback only
// when there is nothing else, IPv6 link-local ones never.
std::vector<std::string> LocalAddresses();

}  // namespace corvantis::rtc
