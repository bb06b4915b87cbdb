/*
 * Creates the test certificates in a temporary folder and keeps their paths for the HTTPS servers.
 */
#include "sim/downloads/https_peer.hpp"

#include "support/nats/pki.hpp"

namespace norvel::test {

TestTls::TestTls() {
  nats::TestPki pki(dir_.path());
  loopback_ = TlsFiles{pki.loopback().cert, pki.loopback().key};
  env_.set("SSL_CERT_FILE", pki.ca_file().string());
}

TestTls::~TestTls() = default;

}  // namespace norvel::test
