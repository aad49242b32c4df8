/*
 * Parses and checks the host's compact JWT assertions. split decodes the three base64url parts and
 * keeps the signed text, and readClaims turns the claims JSON into AssertionClaims; both public
 * functions build on these. PeekAssertion stops after reading the claims, so a caller can learn
 * whose key to use. VerifyAssertion checks the header first, then the signature over the parts as
 * sent, and only then the claims' values and lifetime. Every refusal carries the code
 * invalid_assertion.
 */
#include "jwt.h"

#include <vector>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "base/record.h"

namespace corvantis::devservice {
namespace {

// The decoded header, claims and signature, with the still-encoded "header.claims" text that the
// signature covers.
struct Parts {
  std::string header;
  std::string claims;
  std::string signature;
  std::string signing_input;
};

base::Result<Parts> split(std::string_view jwt) {
  auto pieces = base::Split(jwt, '.');
  if (pieces.size() != 3) return base::Fail("invalid_assertion", "an assertion has three parts");
  Parts p;
  auto h = base::Base64Decode(pieces[0], base::B64::RawURL);
  auto c = base::Base64Decode(pieces[1], base::B64::RawURL);
  auto s = base::Base64Decode(pieces[2], base::B64::RawURL);
  if (!h || !c || !s) return base::Fail("invalid_assertion", "an assertion part is not base64url");
  p.header = std::move(*h);
  p.claims = std::move(*c);
  p.signature = std::move(*s);
  // The signature covers the encoded pieces exactly as received, so the input is rebuilt from them
  // and not from the decoded text, which could re-encode to different bytes.
  p.signing_input = std::string(pieces[0]) + "." + std::string(pieces[1]);
  return p;
}

base::Result<AssertionClaims> readClaims(const std::string& text) {
  auto j = base::ParseJson(text);
  if (!j || !j->is_object()) return base::Fail("invalid_assertion", "the claims are not a JSON object");
  AssertionClaims c;
  // Each of the five members must read into its field's type, or the claims are refused after the
  // audience is read too.
  bool read = base::ReadMember(*j, "iss", c.iss) && base::ReadMember(*j, "sub", c.sub) &&
              base::ReadMember(*j, "jti", c.jti) && base::ReadMember(*j, "exp", c.exp) &&
              base::ReadMember(*j, "iat", c.iat);
  // The audience may be one string or a list holding it.
  if (const base::Json* aud = base::FindMember(*j, "aud"); aud != nullptr && aud->is_array()) {
    std::vector<std::string> list;
    read = read && base::ReadMember(*j, "aud", list);
    // Only a one-element list sets aud; an empty or longer list leaves it empty, which no
    // non-empty expected audience matches.
    if (list.size() == 1) c.aud = list[0];
  } else {
    read = read && base::ReadMember(*j, "aud", c.aud);
  }
  if (!read) return base::Fail("invalid_assertion", "the claims have members of the wrong type");
  return c;
}

}  // namespace

base::Result<AssertionClaims> PeekAssertion(std::string_view jwt) {
  auto p = split(jwt);
  if (!p) return base::Fail(p.error());
  return readClaims(p->claims);
}

base::Result<AssertionClaims> VerifyAssertion(std::string_view jwt, std::string_view public_key,
                                              std::string_view audience, std::string_view subject, int64_t now_s) {
  auto p = split(jwt);
  if (!p) return base::Fail(p.error());
  auto h = base::ParseJson(p->header);
  if (!h || !h->is_object()) return base::Fail("invalid_assertion", "the header is not a JSON object");
  auto alg = h->find("alg");
  // A missing alg, or any value but EdDSA, is refused before the signature is tried.
  if (alg == h->end() || *alg != "EdDSA") return base::Fail("invalid_assertion", "the algorithm must be EdDSA");
  if (auto typ = h->find("typ"); typ != h->end() && *typ != "JWT") {
    return base::Fail("invalid_assertion", "the type must be JWT");
  }
  // crit lists header members a receiver must understand; none are, so its mere presence refuses
  // the assertion.
  if (h->contains("crit")) return base::Fail("invalid_assertion", "critical header members are not understood");
  // The signature is checked before the claims are parsed and compared, so claims that fail it
  // never reach those checks.
  if (!base::Ed25519Verify(public_key, p->signing_input, p->signature)) {
    return base::Fail("invalid_assertion", "the signature does not verify");
  }
  auto c = readClaims(p->claims);
  if (!c) return c;
  if (c->aud != audience) return base::Fail("invalid_assertion", "wrong audience");
  if (c->iss != subject || c->sub != subject) return base::Fail("invalid_assertion", "wrong issuer or subject");
  // With now_s 1000: exp 1000 is already expired, and exp 1001 passes this check.
  if (c->exp <= now_s) return base::Fail("invalid_assertion", "the assertion has expired");
  // With now_s 1000: iat 1061 is too far ahead; iat 1000 with exp 1301 lives 301 s and is refused,
  // while exp 1300 passes. exp < iat gives a negative lifetime, which the 300 s test alone would
  // let through.
  if (c->iat > now_s + 60 || c->exp - c->iat > 300 || c->exp < c->iat) {
    return base::Fail("invalid_assertion", "the assertion is not short-lived");
  }
  // A jti of 1 to 128 bytes is required.
  if (c->jti.empty() || c->jti.size() > 128) return base::Fail("invalid_assertion", "the assertion has no usable jti");
  return c;
}

}  // namespace corvantis::devservice
