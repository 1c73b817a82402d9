#include "tf_fakes/test_ca.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tf/testing/temp_dir.hpp"

namespace tf_fakes {
namespace {

void run(const std::string& command) {
  // A non-zero status covers both a failed command and a shell that could not run.
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "test CA: command failed: %s\n", command.c_str());
    std::abort();
  }
}

}  // namespace

TestCa make_test_ca() {
  TestCa ca;
  ca.dir = tf::testing::make_temp_dir("tf-test-ca").string();
  ca.ca_cert = ca.dir + "/ca.pem";
  ca.server_cert = ca.dir + "/server-chain.pem";
  ca.server_key = ca.dir + "/server.key";
  {
    std::ofstream ext(ca.dir + "/server.ext");
    ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
           "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
  }
  // Single quotes keep a folder path with spaces as one shell word.
  const std::string d = "'" + ca.dir + "'";
  // -nodes leaves the keys unencrypted, so openssl never prompts for a passphrase.
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  run("openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d +
      "/ca.pem -days 2 -subj '/CN=tallowFinch test CA' -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null");
  run("openssl req" + ec + " -keyout " + d + "/server.key -out " + d + "/server.csr -subj '/CN=127.0.0.1' 2>/dev/null");
  // -CAcreateserial writes the CA's serial file into the same folder, so removing the folder
  // removes it too.
  run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -out " +
      d + "/server.pem -days 2 -extfile " + d + "/server.ext 2>/dev/null");
  // The server certificate comes first, the order that HttpServer's certificate chain loading
  // expects.
  run("cat " + d + "/server.pem " + d + "/ca.pem > " + d + "/server-chain.pem");
  return ca;
}

void remove_test_ca(const TestCa& ca) { tf::testing::remove_temp_dir(ca.dir); }

}  // namespace tf_fakes
