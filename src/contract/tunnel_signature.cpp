#include "contract/tunnel_signature.h"

#include "base/base64.h"
#include "base/crypto.h"

namespace corvantis::contract {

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
  text += base::HexLower(base::DigestBytes(base::Sha256(r.body.value_or(""))));
  return text;
}

std::string TunnelSignature(std::string_view control_token, const TunnelRequest& r) {
  return base::DigestBytes(base::HmacSha256(control_token, SigningText(r)));
}

std::string TunnelSignatureHeader(std::string_view control_token, const TunnelRequest& r) {
  return base::Base64Encode(TunnelSignature(control_token, r), base::B64::Std);
}

}  // namespace corvantis::contract
