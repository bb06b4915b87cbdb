// TLS client settings for the connection: a trust store, protocol versions, peer identity checks.
#pragma once

#include "common/result.hpp"

#include <boost/asio/ssl/context.hpp>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace norvel::nats {

// Root certificates to trust. Copies share the parsed certificates.
class RootStore {
 public:
  // False when the bytes are not a certificate; the store is unchanged then.
  bool add_der(std::string_view der);
  // Adds every certificate of a PEM text, skipping blocks that do not parse; returns how many
  // were added.
  std::size_t add_pem(std::string_view pem);
  Result<std::size_t> add_pem_file(std::filesystem::path const& file);
  std::size_t size() const { return certs_.size(); }

  // The certificates as OpenSSL objects, for building a context.
  std::vector<std::shared_ptr<X509>> const& native() const { return certs_; }

 private:
  std::vector<std::shared_ptr<X509>> certs_;
};

struct TlsConfig {
  // Without roots, OpenSSL's default locations are used, which honour SSL_CERT_FILE and
  // SSL_CERT_DIR.
  std::optional<RootStore> roots;
};

// A client context for TLS 1.2 and 1.3 that verifies the peer against the configured roots and
// offers no client certificate.
Result<std::shared_ptr<boost::asio::ssl::context>> make_tls_context(TlsConfig const& config);

// Asks the session to send `host` as server name and to accept only a certificate issued for it:
// a DNS name against DNS names, an IP address against IP address entries.
Result<void> expect_peer_identity(SSL* ssl, std::string_view host);

// A readable TLS failure, with the certificate verification result when that is the cause.
std::string describe_tls_failure(boost::system::error_code const& ec, SSL* ssl);

}  // namespace norvel::nats
