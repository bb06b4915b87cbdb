// The same traffic over each transport: nats:// and ws:// on one server, tls:// and wss:// on
// another whose TCP listener requires TLS.
#include "fixture.hpp"

namespace norvel::nats::test {
namespace {

class Transports : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>("norvel-nats-transports");
    pki_ = std::make_unique<TestPki>(dir_->path());
    ServerConfig plain;
    plain.jetstream = false;
    plain.websocket_tls = false;
    plain_ = std::make_unique<NatsServer>(plain, nullptr);
    ServerConfig secure;
    secure.jetstream = false;
    secure.tcp_tls = true;
    secure_ = std::make_unique<NatsServer>(secure, pki_.get());
  }
  static void TearDownTestSuite() {
    secure_.reset();
    plain_.reset();
    pki_.reset();
    dir_.reset();
  }

  Options options(NatsServer const& server) {
    auto o = fast_options(server.token());
    RootStore roots;
    roots.add_pem_file(pki_->ca_file()).value();
    o.tls.roots = roots;
    return o;
  }

  static inline std::unique_ptr<TempDir> dir_;
  static inline std::unique_ptr<TestPki> pki_;
  static inline std::unique_ptr<NatsServer> plain_;
  static inline std::unique_ptr<NatsServer> secure_;
  IoThreads io_{2};
};

TEST_F(Transports, MessagesHeadersAndLargePayloadsOnEveryScheme) {
  struct Case {
    std::string url;
    NatsServer* server;
  };
  auto const nats_tls_upgrade = "nats://" + secure_->tcp_url().substr(6);
  std::vector<Case> const cases = {
      {plain_->tcp_url(), plain_.get()},
      {plain_->ws_url(), plain_.get()},
      {secure_->tcp_url(), secure_.get()},
      {nats_tls_upgrade, secure_.get()},  // nats:// to a server that requires TLS upgrades too
      {secure_->ws_url(), secure_.get()},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.url);
    auto client = io_.run(Client::connect(io_.executor(), c.url, options(*c.server)));
    ASSERT_TRUE(client) << client.error().message;
    auto sub = client->subscribe("t.>").value();
    Headers h;
    h.add("Trace-Id", "42");
    std::string const large(300 * 1024, 'L');
    ASSERT_TRUE(io_.run(client->publish("t.plain", "one")));
    ASSERT_TRUE(io_.run(client->publish("t.headers", "two", h)));
    ASSERT_TRUE(io_.run(client->publish("t.large", large)));
    auto one = io_.run(sub.next());
    auto two = io_.run(sub.next());
    auto three = io_.run(sub.next());
    ASSERT_TRUE(one && two && three);
    EXPECT_EQ(one->payload, "one");
    EXPECT_EQ(one->subject, "t.plain");
    EXPECT_EQ(two->payload, "two");
    ASSERT_TRUE(two->headers);
    EXPECT_EQ(two->headers->get("Trace-Id"), "42");
    EXPECT_EQ(three->payload, large);
  }
}

TEST_F(Transports, TlsSchemeRefusesAServerWithoutTls) {
  auto client = io_.run(Client::connect(io_.executor(), "tls://" + plain_->tcp_url().substr(7), options(*plain_)));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message, "the server does not offer TLS");
}

}  // namespace
}  // namespace norvel::nats::test
