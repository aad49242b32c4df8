// corvantis-credsave: a test helper that saves credentials over and over, so that a
// test can kill it at any moment and check that the file is never seen half-written.
//
//   corvantis-credsave [--once] PATH
//
// Saves fresh unpaired credentials and the same credentials paired, in turns, forever;
// prints "ready" once the first save is done. With --once: saves the paired ones once and
// ends (as a host that starts again and saves does).
#include <cstdio>
#include <string>

#include "credentials/credentials.h"

int main(int argc, char** argv) {
  using namespace corvantis;
  const bool once = argc == 3 && std::string(argv[1]) == "--once";
  if (argc != 2 && !once) {
    std::fprintf(stderr, "usage: corvantis-credsave [--once] PATH\n");
    return 2;
  }
  const std::string path = argv[argc - 1];
  auto unpaired = credentials::New("https://corvantis.example");
  if (!unpaired) {
    std::fprintf(stderr, "corvantis-credsave: %s\n", unpaired.error().message().c_str());
    return 1;
  }
  credentials::Credentials paired = *unpaired;
  // A long record, so that a write takes long enough to be cut in the middle.
  paired.Paired = credentials::Paired{"host_0123456789", std::string(4096, 'k'), "1234567890",
                                      "2025-03-01T09:30:05.123Z"};
  if (once) {
    if (auto s = credentials::Save(path, paired); !s) {
      std::fprintf(stderr, "corvantis-credsave: %s\n", s.error().message().c_str());
      return 1;
    }
    return 0;
  }
  for (unsigned long n = 0;; ++n) {
    if (auto s = credentials::Save(path, n % 2 == 0 ? *unpaired : paired); !s) {
      std::fprintf(stderr, "corvantis-credsave: %s\n", s.error().message().c_str());
      return 1;
    }
    if (n == 0) {
      std::printf("ready\n");
      std::fflush(stdout);
    }
  }
}
