#pragma once
// A certificate authority and a server certificate it signed, made fresh for one run, for the
// TLS servers of the tests and the benchmark.

#include <string>

namespace ostreld::testing {

struct TestTls {
  /// The CA's certificate (PEM): the roots a client trusts.
  std::string ca_pem;
  /// The server's certificate (PEM), for 127.0.0.1 and localhost, valid for a day.
  std::string cert_pem;
  /// The server's private key (PEM, P-256).
  std::string key_pem;
};

/// Makes the CA, the server key and the server certificate. A failure of OpenSSL ends the
/// program with its reason.
TestTls make_test_tls();

}  // namespace ostreld::testing
