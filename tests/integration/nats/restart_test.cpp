// A server that goes away and comes back on the same ports.
#include "fixture.hpp"

#include "support/nats/wait.hpp"

#include <mutex>

namespace norvel::nats::test {
namespace {

class Restart : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>("norvel-nats-restart");
    pki_ = std::make_unique<TestPki>(dir_->path());
    ::setenv("SSL_CERT_FILE", pki_->ca_file().c_str(), 1);
    server_ = std::make_unique<NatsServer>(ServerConfig{}, pki_.get());
    peer_ = std::make_unique<NodePeer>(server_->tcp_url(), server_->token());
  }
  void TearDown() override {
    peer_.reset();
    server_.reset();
    ::unsetenv("SSL_CERT_FILE");
  }

  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<TestPki> pki_;
  std::unique_ptr<NatsServer> server_;
  std::unique_ptr<NodePeer> peer_;
  IoThreads io_{2};
};

// The handler of the reconnected event flushes through the connection: were handlers run by
// the socket reader, that flush could never complete.
TEST_F(Restart, SubscriptionDeliversAgainAndEventsComeInOrder) {
  auto log = std::make_shared<EventLog>();
  struct Shared {
    std::mutex mutex;
    std::optional<Client> client;
    std::optional<bool> flushed_in_handler;
  };
  auto shared = std::make_shared<Shared>();
  // The handler's copy of the client would keep the connection open past the test.
  struct Release {
    std::shared_ptr<Shared> shared;
    ~Release() {
      std::lock_guard lock(shared->mutex);
      shared->client.reset();
    }
  } release{shared};
  auto options = fast_options(server_->token());
  options.on_event = [log, shared](Event e) -> boost::asio::awaitable<void> {
    if (e.kind == EventKind::connected && e.reconnected) {
      std::optional<Client> c;
      {
        std::lock_guard lock(shared->mutex);
        c = shared->client;
      }
      if (c) {
        auto r = co_await c->flush();
        std::lock_guard lock(shared->mutex);
        shared->flushed_in_handler = bool(r);
      }
    }
    log->add(std::move(e));
  };
  auto client = io_.run(Client::connect(io_.executor(), server_->ws_url(), std::move(options))).value();
  {
    std::lock_guard lock(shared->mutex);
    shared->client = client;
  }
  auto sub = client.subscribe("restart.sub").value();
  ASSERT_TRUE(io_.run(client.flush()));
  ASSERT_TRUE(peer_->call({{"op", "pub"}, {"subject", "restart.sub"}, {"data", "before"}})["ok"]);
  EXPECT_EQ(io_.run(sub.next())->payload, "before");

  server_->stop();
  ASSERT_TRUE(log->wait_for([](auto const& e) { return e.kind == EventKind::disconnected; }, 5s));
  EXPECT_FALSE(client.connected());
  // Held while disconnected and sent after the subscriptions are renewed, so it comes back.
  ASSERT_TRUE(io_.run(client.publish("restart.sub", "while away")));

  server_->start();
  ASSERT_TRUE(log->wait_for([](auto const& e) { return e.kind == EventKind::connected && e.reconnected; }, 10s));
  EXPECT_EQ(io_.run(sub.next())->payload, "while away");
  // The peer reconnects on its own schedule; its flush fails until it is back.
  nlohmann::json answer;
  ASSERT_TRUE(norvel::test::nats::wait_until(10s, [&] {
    answer = peer_->call({{"op", "pub"}, {"subject", "restart.sub"}, {"data", "after"}});
    return answer.value("ok", false);
  })) << answer.dump();
  auto after = io_.run(sub.next());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->payload, "after");

  EXPECT_EQ(log->milestones(), (std::vector<std::string>{"connected", "disconnected", "reconnected"}));
  std::lock_guard lock(shared->mutex);
  EXPECT_EQ(shared->flushed_in_handler, true);
}

TEST_F(Restart, GivesUpAfterTheAllowedAttempts) {
  auto log = std::make_shared<EventLog>();
  auto options = fast_options(server_->token());
  options.max_reconnects = 2;
  options.on_event = EventLog::recorder(log);
  auto client = io_.run(Client::connect(io_.executor(), server_->ws_url(), std::move(options))).value();
  auto sub = client.subscribe("gone").value();
  server_->stop();
  ASSERT_TRUE(log->wait_for([](auto const& e) { return e.kind == EventKind::closed; }, 10s));
  int failed_attempts = 0;
  for (auto const& e : log->events()) failed_attempts += e.kind == EventKind::client_error;
  EXPECT_EQ(failed_attempts, 2);
  EXPECT_EQ(log->milestones(), (std::vector<std::string>{"connected", "disconnected", "closed"}));
  EXPECT_FALSE(io_.run(sub.next())) << "the subscription ends with the connection";
  EXPECT_TRUE(client.closed());
}

}  // namespace
}  // namespace norvel::nats::test
