// The probe's private network: a fresh network namespace with only the loopback interface,
// up, holding 127.0.0.1 and 127.0.0.2 (aiortc's ICE skips 127.0.0.1). Everything the probe
// starts afterwards (the browser, aiortc, the TURN server) shares it, so nothing it sends
// leaves the machine, and faults put on `lo` touch nothing else.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace corvantis::rtcprobe {

// Enters the namespace: as root directly, otherwise inside a new user namespace that maps
// us to root. Must run before the process starts any thread.
base::Status EnterPrivateNetwork(bool multicast);

// Runs a command of the namespace's tools (ip, tc, nft) and fails with its error output.
base::Status RunNetCommand(const std::vector<std::string>& argv);

// Caps the loopback interface at `kbps` (a token bucket: 16 kB burst, 50 ms latency).
base::Status CapLoopback(int kbps);

// Drops `percent` % of the UDP packets leaving from any of `ports`, at random.
base::Status DropFromPorts(const std::vector<int>& ports, int percent);

}  // namespace corvantis::rtcprobe
