// Identifiers and codes of the studio-host protocol, and the checks both ends apply.
#pragma once

#include <string>
#include <string_view>

namespace corvantis::contract {

// The characters a user code is drawn from: no I, L, O, 0 or 1.
inline constexpr std::string_view kUserCodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";

// Upper-cases `code`, keeps only A-Z and 0-9, and writes eight or more as "ABCD-EFGH"
// (characters past the eighth dropped); fewer than eight are returned as they are.
std::string FormatUserCode(std::string_view code);

// The identifier of this host's profile: "host_" followed by the host id.
std::string HostProfileID(std::string_view host_id);

// ^[A-Za-z0-9_-]{8,64}$: pairing ids and host ids.
bool ValidServiceID(std::string_view s);
// ^[ABCDEFGHJKMNPQRSTUVWXYZ23456789]{8}$
bool ValidUserCode(std::string_view s);
// ^[0-9]{1,20}$
bool ValidRobloxUserID(std::string_view s);
// A control token is 32 to 128 bytes long.
bool ValidControlToken(std::string_view s);

}  // namespace corvantis::contract
