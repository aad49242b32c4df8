// The machine's addresses from GetAdaptersAddresses.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <string>
#include <vector>

#include "rtc/ice.h"

namespace corvantis::rtc {

// Returns the text form of the IPv4 and non-link-local IPv6 unicast addresses of adapters that are
// up. Loopback addresses are returned only when no other address was found, and an empty list
// comes back when the adapter query fails.
std::vector<std::string> LocalAddresses() {
  std::vector<std::string> out, loopback;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG r = ERROR_BUFFER_OVERFLOW;
  // On ERROR_BUFFER_OVERFLOW the call writes the size it needs into `size`, so the next pass
  // resizes the buffer to that and asks again. There are at most three calls, which allows for
  // adapters that appear between them.
  for (int tries = 0; tries < 3 && r == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    r = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                               nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  // Any other error, or a buffer that was still too small after the third call, gives an empty
  // list.
  if (r != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp) continue;
    // Loopback is decided by the adapter's type, so every address on a loopback adapter counts as
    // loopback.
    const bool isLoopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      char text[INET6_ADDRSTRLEN] = {};
      if (sa->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
      } else if (sa->sa_family == AF_INET6) {
        const auto* a6 = reinterpret_cast<const sockaddr_in6*>(sa);
        if (IN6_IS_ADDR_LINKLOCAL(&a6->sin6_addr)) continue;
        ::inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text);
      } else {
        continue;
      }
      (isLoopback ? loopback : out).emplace_back(text);
    }
  }
  return out.empty() ? loopback : out;
}

}  // namespace corvantis::rtc
