#include "contract/tunnel_signature.h"

#include <array>

#include "base/base64.h"
#include "base/crypto.h"

namespace corvantis::contract {
namespace {

// The SHA-256 of the empty text, the hash of every request without a body.
constexpr std::string_view kEmptyBodyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The body's hash as 64 lower-case hexadecimal digits, written into `out`.
std::string_view bodyHash(const TunnelRequest& r, std::array<char, 64>& out) {
  if (!r.body || r.body->empty()) return kEmptyBodyHash;
  static constexpr char kHex[] = "0123456789abcdef";
  const base::Digest d = base::Sha256(*r.body);
  for (size_t i = 0; i < d.size(); ++i) {
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 15];
  }
  return std::string_view(out.data(), out.size());
}

}  // namespace

std::string SigningText(const TunnelRequest& r) {
  std::string text;
  text.reserve(kSignatureLabel.size() + r.id.size() + r.method.size() + r.path.size() + r.deadline.size() + 70);
  text += kSignatureLabel;
  text += '\n';
  text += r.id;
  text += '\n';
  text += r.method;
  text += '\n';
  text += r.path;
  text += '\n';
  text += r.deadline;
  text += '\n';
  std::array<char, 64> hex;
  text += bodyHash(r, hex);
  return text;
}

std::string TunnelSignature(std::string_view control_token, const TunnelRequest& r) {
  return base::DigestBytes(TunnelSignature(base::HmacSha256Key(control_token), r));
}

base::Digest TunnelSignature(const base::HmacSha256Key& key, const TunnelRequest& r) {
  // The signed text's parts go to the HMAC one after the other, never joined.
  std::array<char, 64> hex;
  return key.Sum({kSignatureLabel, "\n", r.id, "\n", r.method, "\n", r.path, "\n", r.deadline, "\n", bodyHash(r, hex)});
}

std::string TunnelSignatureHeader(std::string_view control_token, const TunnelRequest& r) {
  return base::Base64Encode(TunnelSignature(control_token, r), base::B64::Std);
}

}  // namespace corvantis::contract
