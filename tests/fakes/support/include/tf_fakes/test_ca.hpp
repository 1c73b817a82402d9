#pragma once
// A throw-away certificate authority for TLS tests, made with the openssl tool in a fresh
// temporary folder: a CA certificate and a server certificate for 127.0.0.1 and localhost.

#include <string>

#include "tf_fakes/http_server.hpp"

namespace tf_fakes {

struct TestCa {
  std::string dir;          // the folder holding every file below
  std::string ca_cert;      // trust this one (SSL_CERT_FILE)
  std::string server_cert;  // server certificate followed by the CA certificate
  std::string server_key;

  TlsFiles server_files() const { return {server_cert, server_key}; }
};

// Makes a new CA under a fresh folder in TMPDIR (or /tmp). Aborts the test program when a step of
// openssl fails; throws when the folder cannot be made.
TestCa make_test_ca();

// Removes the folder of a test CA.
void remove_test_ca(const TestCa& ca);

}  // namespace tf_fakes
