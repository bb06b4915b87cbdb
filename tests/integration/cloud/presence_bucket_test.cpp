// How a session finds its presence bucket: one that exists is opened as the platform keeps it,
// one that is missing is made with the presence settings, and a server that cannot say whether
// it exists gets nothing made over it.
#include "fixture.hpp"

#include "nats/client.hpp"
#include "nats/jetstream.hpp"

#include <algorithm>

namespace norvel::cloud::test {
namespace {

// Bucket work on the server's own terms, through a client of our own.
template <class F>
auto on_server(NatsServer const& server, F work) {
  runtime::Runtime rt;
  return runtime::block_on(rt, [](NatsServer const& s, F f) -> boost::asio::awaitable<Result<json>> {
    nats::Options o;
    o.token = s.token();
    auto client = co_await nats::Client::connect(co_await boost::asio::this_coro::executor, s.tcp_url(), o);
    if (!client) co_return client.error();
    nats::JetStream js(*client);
    auto outcome = co_await f(js);
    client->close();
    co_return outcome;
  }(server, std::move(work)));
}

Result<json> stream_config(NatsServer const& server) {
  return on_server(server, [](nats::JetStream& js) -> boost::asio::awaitable<Result<json>> {
    auto info = co_await js.stream_info("KV_user_presence");
    if (!info) co_return info.error();
    co_return (*info)["config"];
  });
}

void remove_bucket(NatsServer const& server) {
  (void)on_server(server, [](nats::JetStream& js) -> boost::asio::awaitable<Result<json>> {
    co_return co_await js.api("STREAM.DELETE.KV_user_presence", "");
  });
}

// A stream under the bucket's name that takes other subjects: no put would ever reach it.
Result<json> make_misnamed_stream(NatsServer const& server) {
  return on_server(server, [](nats::JetStream& js) -> boost::asio::awaitable<Result<json>> {
    auto config = nats::kv_stream_config({.bucket = "user_presence", .max_age = std::chrono::seconds(60)});
    config["subjects"] = json::array({"presence.elsewhere.>"});
    co_return co_await js.api("STREAM.CREATE.KV_user_presence", config.dump());
  });
}

// A bucket the platform made with settings of its own, which a session must leave as they are.
Result<json> make_platform_bucket(NatsServer const& server) {
  return on_server(server, [](nats::JetStream& js) -> boost::asio::awaitable<Result<json>> {
    auto config = nats::kv_stream_config({.bucket = "user_presence", .max_age = std::chrono::seconds(60), .history = 5});
    config["description"] = "the platform's presence";
    co_return co_await js.api("STREAM.CREATE.KV_user_presence", config.dump());
  });
}

TEST_F(CloudTest, ThePresenceBucketIsOpenedWhenItExistsAndMadeOnlyWhenItIsMissing) {
  enum class Before { platform_bucket, missing, no_jetstream, misnamed_stream };
  struct Case {
    char const* name;
    Before before;
    std::vector<std::string> logged;      // in this order
    std::vector<std::string> not_logged;  // anywhere
    // Members of the bucket's stream configuration once the session has started; none when the
    // session must not start.
    std::optional<json> config;
    // Members of a stream the session must leave alone when it does not start.
    std::optional<json> left = std::nullopt;
  };
  constexpr std::int64_t second = 1'000'000'000;
  std::vector<Case> const cases = {
      {"a bucket that exists",
       Before::platform_bucket,
       {"[NATS_DIAG] connect.step=kv_open_start bucket=user_presence",
        "[NATS_DIAG] connect.step=kv_open_ok bucket=user_presence", "[NATS] 初始化完成（含 KV bucket）"},
       {"kv_open_failed", "kv_create_ok"},
       json{{"max_age", 60 * second}, {"max_msgs_per_subject", 5}, {"description", "the platform's presence"}}},
      {"a missing bucket",
       Before::missing,
       {"[NATS_DIAG] connect.step=kv_open_start bucket=user_presence",
        "[NATS_DIAG] connect.step=kv_open_failed bucket=user_presence, err=stream not found, will_create=true",
        "[NATS_DIAG] connect.step=kv_create_ok bucket=user_presence", "[NATS] 初始化完成（含 KV bucket）"},
       {"kv_open_ok"},
       json{{"max_age", 12 * second}, {"max_msgs_per_subject", 1}, {"num_replicas", 1}, {"storage", "file"}}},
      {"a server without JetStream",
       Before::no_jetstream,
       {"[NATS_DIAG] connect.step=kv_open_start bucket=user_presence", "will_create=false",
        "[NATS] 连接失败: [NATS] Failed to open KV bucket: "},
       {"kv_open_ok", "will_create=true", "kv_create_ok", "初始化完成"},
       std::nullopt},
      {"a stream of the bucket's name that takes other subjects",
       Before::misnamed_stream,
       {"[NATS_DIAG] connect.step=kv_open_start bucket=user_presence",
        "[NATS_DIAG] connect.step=kv_open_failed bucket=user_presence, err=the stream KV_user_presence does not take "
        "$KV.user_presence.>, will_create=false",
        "[NATS] 连接失败: [NATS] Failed to open KV bucket: the stream KV_user_presence does not take $KV.user_presence.>"},
       {"kv_open_ok", "will_create=true", "kv_create_ok", "初始化完成"},
       std::nullopt,
       json{{"subjects", json::array({"presence.elsewhere.>"})}}},
  };

  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<NatsServer> own;
    NatsServer* server = server_.get();
    if (c.before == Before::no_jetstream) {
      ServerConfig config;
      config.jetstream = false;
      own = std::make_unique<NatsServer>(config, pki_.get());
      server = own.get();
    } else {
      remove_bucket(*server);
      if (c.before == Before::platform_bucket || c.before == Before::misnamed_stream) {
        auto made = c.before == Before::platform_bucket ? make_platform_bucket(*server) : make_misnamed_stream(*server);
        ASSERT_TRUE(made) << made.error().message;
      }
    }

    auto o = options(std::string("norvel-bucket-") + std::to_string(links_.size()), *server);
    // One attempt is enough to see what a start does; a retry would only repeat its lines.
    o.timing.connect_retry_min = o.timing.connect_retry_max = 1h;
    auto link = make_link(std::move(o));
    LogCapture log;
    sign_in(link, "PB" + std::to_string(links_.size()), "u-bucket");

    if (c.config) {
      ASSERT_TRUE(wait_running(link)) << log.joined();
    } else {
      ASSERT_TRUE(wait_log(log, c.logged.back())) << log.joined();
      auto const state = run(link->session_state());
      EXPECT_FALSE(state && state->running) << "no session starts without its bucket";
    }
    auto const lines = log.lines();
    auto at = lines.begin();
    for (auto const& wanted : c.logged) {
      at = std::find_if(at, lines.end(), [&](std::string const& l) { return l.find(wanted) != std::string::npos; });
      EXPECT_NE(at, lines.end()) << "missing, or out of order: " << wanted << "\n" << log.joined();
      if (at == lines.end()) break;
    }
    for (auto const& unwanted : c.not_logged) EXPECT_FALSE(log.contains(unwanted)) << unwanted << "\n" << log.joined();

    auto const config = stream_config(*server);
    if (c.config) {
      ASSERT_TRUE(config) << config.error().message;
      for (auto const& [key, value] : c.config->items()) EXPECT_EQ((*config)[key], value) << key;
      // The session writes its presence through the bucket it found.
      json entry;
      EXPECT_TRUE(wait_until(step_limit, [&] {
        entry = peer_->call({{"op", "kv_get"}, {"bucket", "user_presence"}, {"key", "u-bucket"}});
        return !entry["value"].is_null();
      })) << entry.dump();
    } else if (c.left) {
      ASSERT_TRUE(config) << config.error().message;
      for (auto const& [key, value] : c.left->items()) EXPECT_EQ((*config)[key], value) << key;
    } else {
      EXPECT_FALSE(config) << "nothing was made on a server that could not say: " << config->dump();
    }
    run(link->ensure_session_stopped());
    run(common::clear_user_record());
    if (c.before == Before::misnamed_stream) remove_bucket(*server);
  }
}

}  // namespace
}  // namespace norvel::cloud::test
