#include "base/base64.h"
#include "base/json.h"
#include "credentials/credentials.h"
#include "rnd/rnd.h"

namespace corvantis::credentials {

base::Result<std::string> Assertion(const base::Ed25519Key& key, std::string_view subject,
                                    std::string_view audience, std::chrono::system_clock::time_point now) {
  const int64_t iat = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  base::Json claims = base::Json::object();
  claims["aud"] = std::string(audience);
  claims["exp"] = iat + kAssertionLifetime;
  claims["iat"] = iat;
  claims["iss"] = std::string(subject);
  claims["jti"] = rnd::UUID();
  claims["sub"] = std::string(subject);
  std::string input = base::Base64Encode(kAssertionHeader, base::B64::RawURL) + "." +
                      base::Base64Encode(base::DumpCompact(claims), base::B64::RawURL);
  auto sig = base::Ed25519Sign(key, input);
  if (!sig) return base::Fail(sig.error());
  return input + "." + base::Base64Encode(*sig, base::B64::RawURL);
}

}  // namespace corvantis::credentials
