// A subscriber that falls behind a flood from another connection on a real server: what it is
// made to hold stays within its pending limits, and the connection goes on serving.
#include "fixture.hpp"

namespace norvel::nats::test {
namespace {

class Flood : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ServerConfig config;
    config.jetstream = false;
    config.websocket = false;
    server_ = std::make_unique<NatsServer>(config, nullptr);
  }
  static void TearDownTestSuite() { server_.reset(); }

  Client connect(Options options) {
    auto c = io_.run(Client::connect(io_.executor(), server_->tcp_url(), std::move(options)));
    if (!c) throw std::runtime_error("connect failed: " + c.error().message);
    return std::move(*c);
  }
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return io_.run(std::move(aw));
  }

  static inline std::unique_ptr<NatsServer> server_;
  IoThreads io_{2};
};

int slow_consumer_reports(EventLog const& log) {
  int n = 0;
  for (auto const& e : log.events()) n += e.kind == EventKind::slow_consumer;
  return n;
}

// Large messages, far fewer than the message limit: the byte limit is what holds.
TEST_F(Flood, LargeMessagesAreBoundedInBytesAndReportedOncePerEpisode) {
  constexpr std::size_t limit = 1024 * 1024;
  constexpr int burst = 64;
  std::string const big(64 * 1024, 'x');
  auto log = std::make_shared<EventLog>();
  auto options = fast_options(server_->token());
  options.pending_bytes_limit = limit;
  options.on_event = EventLog::recorder(log);
  auto subscriber = connect(std::move(options));
  auto sub = subscriber.subscribe("flood.big").value();
  ASSERT_TRUE(run(subscriber.flush()));
  auto publisher = connect(fast_options(server_->token()));

  // Everything the publisher sent has reached the subscriber once its own PING comes back.
  auto flood = [&] {
    for (int i = 0; i < burst; ++i) ASSERT_TRUE(run(publisher.publish("flood.big", big)));
    ASSERT_TRUE(run(publisher.flush()));
    ASSERT_TRUE(run(subscriber.flush()));
  };
  auto drain = [&] {
    std::size_t bytes = 0;
    int count = 0;
    while (auto m = sub.try_next()) {
      bytes += m->subject.size() + m->payload.size();
      ++count;
    }
    EXPECT_LE(bytes, limit);
    EXPECT_GT(count, 0);
    EXPECT_LT(count, burst) << "nothing was dropped";
    return count;
  };

  flood();
  EXPECT_EQ(slow_consumer_reports(*log), 1);
  // A consumer that takes a message now and then is still behind: no report per message.
  ASSERT_TRUE(sub.try_next());
  flood();
  EXPECT_EQ(slow_consumer_reports(*log), 1);
  drain();
  // Caught up, then flooded again: a new episode.
  flood();
  EXPECT_EQ(slow_consumer_reports(*log), 2);
  drain();

  EXPECT_TRUE(subscriber.connected());
  ASSERT_TRUE(run(publisher.publish("flood.big", "after")));
  auto after = run(sub.next());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->payload, "after");
}

}  // namespace
}  // namespace norvel::nats::test
