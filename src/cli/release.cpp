// The release tools: the update signing key pair.
#include <ostream>

#include "base/base64.h"
#include "base/crypto.h"
#include "cli/commands.h"

namespace corvantis::cli {

int ReleaseKeygen(IO io) {
  auto key = base::Ed25519Generate();
  if (!key) {
    io.err << key.error().message() << '\n';
    return kExitFailure;
  }
  // "public: " and "private:" are followed by one separating blank, so both keys
  // start in the same column.
  io.out << "public:  " << base::Base64Encode(key->public_key, base::B64::RawURL) << '\n'
         << "private: " << base::Base64Encode(key->seed, base::B64::RawURL) << '\n';
  return kExitOK;
}

}  // namespace corvantis::cli
