// The same traffic over each transport: nats:// and ws:// on one server, tls:// and wss:// on
// another whose TCP listener requires TLS.
#include "fixture.hpp"

namespace norvel::nats::test {
namespace {

// Both servers are static and live for the whole suite, so a test cannot count on a fresh one;
// only the I/O threads are new for each test.
class Transports : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>("norvel-nats-transports");
    pki_ = std::make_unique<TestPki>(dir_->path());
    ServerConfig plain;
    plain.jetstream = false;
    // This server is given no certificates, so TLS has to be off on its WebSocket listener too.
    plain.websocket_tls = false;
    plain_ = std::make_unique<NatsServer>(plain, nullptr);
    ServerConfig secure;
    secure.jetstream = false;
    secure.tcp_tls = true;
    secure_ = std::make_unique<NatsServer>(secure, pki_.get());
  }
  static void TearDownTestSuite() {
    // Reverse order of construction: the secure server holds a plain pointer to the PKI, whose
    // files live in the directory, so the server goes first and the directory last.
    secure_.reset();
    plain_.reset();
    pki_.reset();
    dir_.reset();
  }

  Options options(NatsServer const& server) {
    auto o = fast_options(server.token());
    RootStore roots;
    roots.add_pem_file(pki_->ca_file()).value();
    // The test CA is trusted through the options alone, so this suite needs no SSL_CERT_FILE as
    // the restart tests do.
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
    // The wildcard matches all three subjects below, so one subscription yields the messages in
    // the order they were published and each next() can be matched to its publish.
    auto sub = client->subscribe("t.>").value();
    Headers h;
    h.add("Trace-Id", "42");
    // 307200 bytes: below the server's 1 MiB limit, but above 65535, so a WebSocket frame holding
    // it whole needs the 64-bit length field.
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

// A consumer on the connection's own strand takes each message inside the reader's handler and
// publishes, requests and closes from there; nothing of that may deadlock, reorder or get lost.
TEST_F(Transports, ConsumersOnTheConnectionsStrandServeInOrder) {
  namespace asio = boost::asio;
  for (auto const& [url, server] : std::vector<std::pair<std::string, NatsServer*>>{
           {plain_->tcp_url(), plain_.get()}, {plain_->ws_url(), plain_.get()}, {secure_->ws_url(), secure_.get()}}) {
    SCOPED_TRACE(url);
    // The serving client and its three consumers share this strand, while the peer runs on the
    // plain executor and so is not held up by them.
    auto const strand = io_.make_strand();
    auto served = io_.run(Client::connect(strand, url, options(*server)));
    ASSERT_TRUE(served) << served.error().message;
    auto peer = io_.run(Client::connect(io_.executor(), url, options(*server)));
    ASSERT_TRUE(peer) << peer.error().message;

    auto in = served->subscribe("s.in").value();
    auto service = served->subscribe("s.service").value();
    auto closer = served->subscribe("s.close").value();
    auto upstream = peer->subscribe("p.upstream").value();
    auto out = peer->subscribe("s.out").value();
    // Core NATS keeps nothing for later subscribers. Both flushes make sure the server knows every
    // subscription before the other side publishes; otherwise early messages would vanish and the
    // count of 300 would never be reached.
    ASSERT_TRUE(io_.run(served->flush()));
    ASSERT_TRUE(io_.run(peer->flush()));

    // The lambda captures nothing: a coroutine keeps its parameters but not the closure, which is
    // gone after this statement. The subscription goes by reference and must outlive the task,
    // hence the get() calls before the scope ends.
    auto relay = io_.spawn(strand, [](Subscription& in, Client c) -> asio::awaitable<int> {
      int relayed = 0;
      while (auto m = co_await in.next()) {
        if (!co_await c.publish("s.out", m->payload)) co_return -1;
        ++relayed;
      }
      co_return relayed;
    }(in, *served));
    // Each request waits on a request of its own, whose reply comes through the same reader.
    auto serving = io_.spawn(strand, [](Subscription& s, Client c) -> asio::awaitable<int> {
      int answered = 0;
      while (auto m = co_await s.next()) {
        auto up = co_await c.request("p.upstream", m->payload);
        if (!up || !m->reply) co_return -1;
        // Request "7" goes upstream as "7", returns as "up:7" and is answered with "served up:7".
        if (!co_await c.publish(*m->reply, "served " + up->payload)) co_return -1;
        ++answered;
      }
      co_return answered;
    }(service, *served));
    // Closes the connection from inside a delivery, which is also what ends the loops of the two
    // tasks above.
    auto closing = io_.spawn(strand, [](Subscription& s, Client c) -> asio::awaitable<bool> {
      auto m = co_await s.next();
      c.close();
      co_return m.has_value();
    }(closer, *served));
    auto upstream_answers = io_.spawn([](Subscription& s, Client c) -> asio::awaitable<void> {
      while (auto m = co_await s.next())
        if (m->reply) co_await c.publish(*m->reply, "up:" + m->payload);
    }(upstream, *peer));

    int const messages = 300;
    int const requests = 40;
    // Asks one request at a time while the 300 messages below are being relayed, so both kinds of
    // traffic interleave on the strand. An error is stored as an answer and shows up in the
    // comparison.
    auto asking = io_.spawn([](Client c, int requests) -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> answers;
      for (int i = 0; i < requests; ++i) {
        auto r = co_await c.request("s.service", std::to_string(i));
        answers.push_back(r ? r->payload : "error: " + r.error().message);
      }
      co_return answers;
    }(*peer, requests));
    for (int i = 0; i < messages; ++i) ASSERT_TRUE(io_.run(peer->publish("s.in", std::to_string(i))));

    for (int i = 0; i < messages; ++i) {
      auto m = io_.run(out.next());
      ASSERT_TRUE(m);
      ASSERT_EQ(m->payload, std::to_string(i)) << "relayed out of order";
    }
    // All relayed messages have been read by now, and this waits for the 40 answers, so the close
    // below cannot cut off work that the final counts include.
    auto const answers = asking.get();
    ASSERT_EQ(answers.size(), std::size_t(requests));
    for (int i = 0; i < requests; ++i) EXPECT_EQ(answers[i], "served up:" + std::to_string(i));

    ASSERT_TRUE(io_.run(peer->publish("s.close", "now")));
    EXPECT_TRUE(closing.get());
    EXPECT_EQ(relay.get(), messages) << "closing from a delivery ends every subscription";
    EXPECT_EQ(serving.get(), requests);
    EXPECT_TRUE(served->closed());
    // The upstream task loops until its subscription ends; without this the get() below would wait
    // forever.
    upstream.unsubscribe();
    upstream_answers.get();
    peer->close();
  }
}

TEST_F(Transports, TlsSchemeRefusesAServerWithoutTls) {
  auto client = io_.run(Client::connect(io_.executor(), "tls://" + plain_->tcp_url().substr(7), options(*plain_)));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message, "the server does not offer TLS");
}

}  // namespace
}  // namespace norvel::nats::test
