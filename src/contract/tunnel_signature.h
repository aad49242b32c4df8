// The signature of a relayed request: HMAC-SHA256, keyed with the pairing's control
// token, over a fixed label and the request's parts. The service signs with it and the
// host's router verifies with it, so both use these functions and this one label.
#pragma once

#include <string>
#include <string_view>

#include "base/crypto.h"
#include "contract/records.h"

namespace corvantis::contract {

// Names the signature scheme and its version; always 19 ASCII characters.
inline constexpr std::string_view kSignatureLabel = "corvantis-tunnel-v1";
static_assert(kSignatureLabel.size() == 19);

// The header that carries the signature (names of relayed headers are lower case).
inline constexpr std::string_view kSignatureHeader = "x-corvantis-signature";

// The signed text: the label, the request id, the method, the path as relayed, the
// deadline as relayed and the SHA-256 of the body text (64 lower-case hexadecimal
// digits; a null body hashes as the empty text), joined by line feeds.
std::string SigningText(const TunnelRequest& r);

// HMAC-SHA256 of SigningText keyed with the control token's bytes: 32 bytes.
std::string TunnelSignature(std::string_view control_token, const TunnelRequest& r);

// The same with a key prepared once (the router verifies every request with one key).
base::Digest TunnelSignature(const base::HmacSha256Key& key, const TunnelRequest& r);

// The header value the service sends: TunnelSignature in standard padded base64.
std::string TunnelSignatureHeader(std::string_view control_token, const TunnelRequest& r);

}  // namespace corvantis::contract
