// TURN over TLS for libnice, whose own TLS relay speaks plain TCP in RFC 5245 mode: libnice
// connects to a listener on loopback as to a TURN server over TCP, and the bridge carries that
// connection to the real server over TLS, checking the server's chain and host name (and
// sending it as SNI).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace corvantis::rtc {

struct TlsBridgeTarget {
  std::string host;        // the name in the ICE URL: SNI and the name the certificate must carry
  std::string ip;          // its resolved address
  uint16_t port = 5349;
  std::string ca_file;     // trusted roots; empty gives the system's
};

class TlsBridge {
 public:
  // Listens on 127.0.0.1 at a port the system picks; each connection accepted is carried to the
  // target over TLS until either side closes.
  static base::Result<std::unique_ptr<TlsBridge>> Start(TlsBridgeTarget target);
  // Closes the listener and every carried connection, and waits for them.
  ~TlsBridge();
  TlsBridge(const TlsBridge&) = delete;
  TlsBridge& operator=(const TlsBridge&) = delete;

  uint16_t Port() const;

 private:
  struct impl;
  explicit TlsBridge(std::unique_ptr<impl> i);
  std::unique_ptr<impl> i_;
};

}  // namespace corvantis::rtc
