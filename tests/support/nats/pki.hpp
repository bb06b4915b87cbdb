// Certificates made at test time with the openssl tool: a test CA and server certificates.
#pragma once

#include <filesystem>
#include <string>

namespace norvel::test::nats {

struct CertFiles {
  std::filesystem::path cert;
  std::filesystem::path key;
};

class TestPki {
 public:
  // Makes a CA in `dir`; throws when openssl fails.
  explicit TestPki(std::filesystem::path dir);
  // Issues under an existing CA instead.
  TestPki(std::filesystem::path dir, CertFiles ca);

  std::filesystem::path const& ca_file() const { return ca_.cert; }
  // A server certificate signed by the CA, e.g. san = "DNS:localhost,IP:127.0.0.1".
  CertFiles issue(std::string const& name, std::string const& san) const;
  // The certificate for loopback servers: localhost and 127.0.0.1.
  CertFiles const& loopback() const { return loopback_; }

 private:
  std::filesystem::path dir_;
  CertFiles ca_;
  CertFiles loopback_;
};

}  // namespace norvel::test::nats
