/*
 * Prepares TLS sessions for a client and explains their failures. Parsed roots are collected first
 * and then handed to the context, which checks the certificate chain but not whose certificate it
 * is. The identity check is therefore set on each session, and must be set before its handshake.
 * After a failed handshake, the session's verification result supplies the reason.
 */
#include "nats/tls.hpp"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <sstream>

namespace norvel::nats {
namespace {

std::shared_ptr<X509> own(X509* cert) {
  return std::shared_ptr<X509>(cert, [](X509* p) { X509_free(p); });
}

}  // namespace

bool RootStore::add_der(std::string_view der) {
  // d2i_X509 advances the pointer it is given, so it gets a local one.
  auto const* p = reinterpret_cast<unsigned char const*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) {
    // OpenSSL keeps errors in a per-thread queue; one left behind could be blamed on a later,
    // unrelated TLS operation.
    ERR_clear_error();
    return false;
  }
  certs_.push_back(own(cert));
  return true;
}

std::size_t RootStore::add_pem(std::string_view pem) {
  std::size_t added = 0;
  constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view end = "-----END CERTIFICATE-----";
  std::size_t at = 0;
  // Block by block, so one damaged certificate does not hide the ones after it.
  while ((at = pem.find(begin, at)) != std::string_view::npos) {
    auto const stop = pem.find(end, at);
    // A block with no end marker stops the search, but the certificates added before it stay.
    if (stop == std::string_view::npos) break;
    auto const block = pem.substr(at, stop + end.size() - at);
    // Moving on before parsing means that the continue below cannot meet the same block again.
    at = stop + end.size();
    // The BIO reads the block in place without copying, so the text must outlive it.
    BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!cert) {
      ERR_clear_error();
      continue;
    }
    certs_.push_back(own(cert));
    ++added;
  }
  return added;
}

Result<std::size_t> RootStore::add_pem_file(std::filesystem::path const& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("cannot read certificates from {}", file.string());
  std::ostringstream text;
  text << in.rdbuf();
  // A readable file without certificates succeeds with 0, so a caller that needs roots has to look
  // at the count.
  return add_pem(text.str());
}

Result<std::shared_ptr<boost::asio::ssl::context>> make_tls_context(TlsConfig const& config) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1)
    return fail("TLS setup failed: cannot set the protocol versions");
  // An OpenSSL client does not verify by default, and the handshake would go on with an untrusted
  // certificate.
  ctx->set_verify_mode(ssl::verify_peer);
  if (config.roots) {
    // Given roots replace the default locations rather than add to them, so an empty RootStore
    // trusts no one. The store takes its own reference to each certificate, so the context may
    // outlive the config.
    X509_STORE* store = SSL_CTX_get_cert_store(native);
    for (auto const& cert : config.roots->native()) {
      // A certificate already in the store is not an error worth stopping for.
      if (X509_STORE_add_cert(store, cert.get()) != 1) ERR_clear_error();
    }
  } else {
    boost::system::error_code ec;
    ctx->set_default_verify_paths(ec);
    if (ec) return fail("TLS setup failed: {}", ec.message());
  }
  return ctx;
}

Result<void> expect_peer_identity(SSL* ssl, std::string_view host) {
  std::string const name(host);
  boost::system::error_code ec;
  // Parsing only tells an address from a name. An address gets no server name indication, which is
  // defined for DNS names alone.
  boost::asio::ip::make_address(name, ec);
  if (!ec) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1)
      return fail("TLS setup failed: bad address {}", name);
    return ok();
  }
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) return fail("TLS setup failed: bad server name");
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // "*.example.org" can still match, but a wildcard within a label, such as "a*.example.org",
  // cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1)
    return fail("TLS setup failed: bad host name");
  return ok();
}

std::string describe_tls_failure(boost::system::error_code const& ec, SSL* ssl) {
  if (ssl) {
    // The result is also X509_V_OK when the handshake failed before any certificate was checked;
    // the error code then gives the reason.
    long const verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK)
      return fmt::format("TLS handshake failed: certificate verify failed: {}",
                         X509_verify_cert_error_string(verify));
  }
  return fmt::format("TLS handshake failed: {}", ec.message());
}

}  // namespace norvel::nats
