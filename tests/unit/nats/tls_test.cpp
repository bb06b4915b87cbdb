/*
 * Runs real TLS handshakes over loopback to check which servers the client accepts, by issuer and
 * by the name or address in the certificate. The fixture makes two certificate authorities once
 * for the suite; each handshake then starts a one-shot server coroutine, runs the client against
 * it and returns the client's verdict. Tests vary the certificate, the trusted roots and the
 * expected host separately, so a refusal points to one cause. The last test covers loading roots
 * without any connection.
 */
#include "nats/tls.hpp"

#include "support/nats/io_threads.hpp"
#include "support/nats/pki.hpp"
#include "support/nats/temp_dir.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace norvel::nats {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using test::nats::CertFiles;
using test::nats::IoThreads;
using test::nats::TempDir;
using test::nats::TestPki;
// Errors come back as values instead of exceptions, so a refused handshake can be reported as a
// result.
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Serves one TLS handshake on a loopback port with the given certificate.
asio::awaitable<void> serve_once(tcp::acceptor& acceptor, ssl::context& ctx) {
  auto [ec, socket] = co_await acceptor.async_accept(as_tuple_awaitable);
  if (ec) co_return;
  ssl::stream<tcp::socket> stream(std::move(socket), ctx);
  // The outcome is dropped on purpose: when the client refuses the certificate this side may fail
  // too, and the tests judge the client's result only.
  co_await stream.async_handshake(ssl::stream_base::server, as_tuple_awaitable);
}

// Config and host are taken by value, so they live in the coroutine's frame across its
// suspensions.
asio::awaitable<Result<void>> client_handshake(std::uint16_t port, TlsConfig config, std::string host) {
  auto ctx = make_tls_context(config);
  if (!ctx) co_return ctx.error();
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [cec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                             as_tuple_awaitable);
  if (cec) co_return fail(cec.message());
  ssl::stream<tcp::socket> stream(std::move(socket), **ctx);
  // Must come before the handshake, since the peer's certificate is verified during it; set later,
  // the expected host would have no effect on the result.
  if (auto r = expect_peer_identity(stream.native_handle(), host); !r) co_return r;
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, as_tuple_awaitable);
  if (ec) co_return fail(describe_tls_failure(ec, stream.native_handle()));
  co_return ok();
}

class TlsTrust : public ::testing::Test {
 protected:
  // Runs once for all tests of the suite. The second authority gets its own subdirectory, so its
  // files cannot overwrite those of the first.
  static void SetUpTestSuite() {
    dir_ = new TempDir("norvel-tls");
    std::filesystem::create_directories(dir_->path() / "other");
    pki_ = new TestPki(dir_->path());
    other_ca_ = new TestPki(dir_->path() / "other");
  }
  // Goes in reverse order of creation, as both authorities were built on paths inside the
  // directory.
  static void TearDownTestSuite() {
    delete other_ca_;
    delete pki_;
    delete dir_;
  }

  Result<void> handshake(CertFiles const& server_cert, TlsConfig config, std::string const& host) {
    ssl::context server_ctx(ssl::context::tls_server);
    server_ctx.use_certificate_chain_file(server_cert.cert.string());
    server_ctx.use_private_key_file(server_cert.key.string(), ssl::context::pem);
    // Port 0 lets the system choose a free port, read back below. The acceptor listens as soon as
    // it is constructed, so the client may connect before serve_once has reached its accept.
    tcp::acceptor acceptor(io_.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    auto const port = acceptor.local_endpoint().port();
    auto server = io_.spawn(serve_once(acceptor, server_ctx));
    auto result = io_.run(client_handshake(port, std::move(config), host));
    // Waits for the server coroutine, which holds references to the acceptor and the context; both
    // are locals and end with this function.
    server.get();
    return result;
  }

  static TlsConfig trusting(TestPki const& pki) {
    RootStore roots;
    // The count guards the refusal tests: with no root loaded, they would pass for the wrong
    // reason.
    EXPECT_EQ(roots.add_pem_file(pki.ca_file()).value(), 1u);
    return TlsConfig{roots};
  }

  static inline TempDir* dir_ = nullptr;
  static inline TestPki* pki_ = nullptr;
  static inline TestPki* other_ca_ = nullptr;
  // Belongs to one test, unlike the static members above, because gtest builds a new fixture
  // object for each test.
  IoThreads io_;
};

TEST_F(TlsTrust, PeerIdentityAgainstSubjectAltNames) {
  auto const dns_only = pki_->issue("dns-only", "DNS:localhost");
  auto const ip_only = pki_->issue("ip-only", "IP:127.0.0.1");
  struct Case {
    char const* name;
    CertFiles cert;
    std::string host;
    bool accepted;
  };
  std::vector<Case> const cases = {
      {"address matches an IP entry", pki_->loopback(), "127.0.0.1", true},
      {"name matches a DNS entry", pki_->loopback(), "localhost", true},
      {"address against DNS entries only", dns_only, "127.0.0.1", false},
      {"name against IP entries only", ip_only, "localhost", false},
      {"another name", pki_->loopback(), "nats.example", false},
  };
  for (auto const& c : cases) {
    auto r = handshake(c.cert, trusting(*pki_), c.host);
    EXPECT_EQ(bool(r), c.accepted) << c.name << (r ? "" : ": " + r.error().message);
  }
}

TEST_F(TlsTrust, UntrustedIssuerIsRefused) {
  // The host matches the certificate, which leaves the unknown issuer as the reason for refusal.
  auto const untrusted = handshake(pki_->loopback(), trusting(*other_ca_), "127.0.0.1");
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().message.find("certificate verify failed"), std::string::npos)
      << untrusted.error().message;
  // A store without roots must refuse the server, not switch verification off.
  auto const empty = handshake(pki_->loopback(), TlsConfig{RootStore{}}, "127.0.0.1");
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().message.find("certificate verify failed"), std::string::npos);
}

TEST_F(TlsTrust, DefaultLocationsFollowSslCertFile) {
  ::setenv("SSL_CERT_FILE", pki_->ca_file().c_str(), 1);
  // The variable has to stay set until this returns, because the client's context is built inside
  // the handshake. It is unset straight after so that later tests do not see it.
  auto const trusted = handshake(pki_->loopback(), TlsConfig{}, "127.0.0.1");
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_TRUE(trusted) << trusted.error().message;
}

TEST(RootStore, SkipsWhatDoesNotParse) {
  TempDir dir("norvel-roots");
  TestPki pki(dir.path());
  std::ifstream in(pki.ca_file());
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string const good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string const damaged = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n";
  RootStore roots;
  // The damaged block comes first, so a count of 1 shows that loading goes on past it to the good
  // certificate and ignores the text at the end.
  EXPECT_EQ(roots.add_pem(damaged + good + "trailing text"), 1u);
  EXPECT_FALSE(roots.add_der("not der"));
  // The failed add_der must leave the store as it was.
  EXPECT_EQ(roots.size(), 1u);
  // A file that cannot be read is an error, not a successful load of zero certificates.
  EXPECT_FALSE(roots.add_pem_file(dir.path() / "missing.pem"));
}

}  // namespace
}  // namespace norvel::nats
