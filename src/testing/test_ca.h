// Test support: a throwaway certificate authority made at run time, and a certificate it
// signed for 127.0.0.1 and localhost, written as PEM files into a folder, for https servers
// on loopback that a client trusts only because it is told to.
#pragma once

#include <string>

namespace corvantis::testing {

struct TestCA {
  std::string caFile;    // the authority's certificate
  std::string certFile;  // the server's certificate (127.0.0.1, ::1 and localhost)
  std::string keyFile;   // the server's private key
  std::string otherCA;   // the certificate of another authority, which did not sign it
};

// Makes both authorities and the server's certificate under `dir`; fails the test (and gives
// empty paths) when OpenSSL cannot.
TestCA MakeTestCA(const std::string& dir);

}  // namespace corvantis::testing
