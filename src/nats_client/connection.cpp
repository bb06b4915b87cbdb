#include "nats_client/cloud_link.hpp"

#include "common/config.hpp"
#include "common/elapsed.hpp"
#include "common/settings.hpp"
#include "common/utf8.hpp"
#include "nats/jetstream.hpp"
#include "nats/log_mask.hpp"
#include "nats/server_url.hpp"
#include "nats_client/detail/log_text.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>

namespace norvel::cloud {

namespace {

constexpr std::string_view presence_bucket = "user_presence";

// The callback holds only a weak reference, so a connection that outlives its link (kept by a
// late tool reply, say) no longer acts for it.
boost::asio::awaitable<void> deliver_event(std::weak_ptr<CloudLink> weak, nats::Event event) {
  if (auto link = weak.lock()) co_await link->on_nats_event(std::move(event));
}

}  // namespace

milliseconds attempt_timeout(Timing const& timing, std::size_t servers) {
  // One server: the session's limit ends the attempt, with its own error, before the client's.
  if (servers <= 1) return timing.connect_timeout + milliseconds(1'000);
  auto const share = timing.connect_timeout / static_cast<milliseconds::rep>(servers);
  return std::min(timing.connect_timeout, std::max(share, timing.attempt_timeout_min));
}

std::string nats_url() {
  auto config = common::load_app_config();
  return config.nats_url.value_or(std::string(common::settings::default_nats_url));
}

std::string nats_token() {
  if (char const* value = std::getenv("NATS_TOKEN")) {
    std::string_view const text(value);
    if (!text.empty() && common::is_valid_utf8(text)) return std::string(text);
  }
  return std::string(common::settings::default_nats_token);
}

boost::asio::awaitable<Result<void>> CloudLink::connect(NatsManager& manager) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (manager.running->load()) {
    spdlog::info("[NATS] 已连接，跳过重复连接");
    co_return ok();
  }
  auto const url = server_url();
  auto const shown_url = nats::mask_secrets(url);
  spdlog::info("[NATS] 开始连接 NATS: {}", shown_url);
  auto const started = clock().steady_now();
  auto elapsed = [&] { return clock().steady_now() - started; };
  spdlog::info("[NATS_DIAG] connect.step=begin url={}", shown_url);
  // The token and every request travel over these addresses, so each is held to TLS off the
  // machine. A list that does not parse is left to the client, which names the fault.
  auto parsed = nats::parse_server_list(url);
  if (parsed && !std::all_of(parsed->begin(), parsed->end(), [](auto const& u) { return nats::is_protected_transport(u); })) {
    std::string const refused = "the address must use wss:// or tls:// (plain ws:// and nats:// only to this machine)";
    spdlog::error("[NATS] 连接失败: {}", refused);
    co_return fail("[NATS] Connection failed: {}", refused);
  }
  std::size_t const servers = parsed ? parsed->size() : 1;

  nats::Options options;
  options.name = options_.connection_name;
  options.echo = false;
  options.on_event = [weak = weak_from_this()](nats::Event event) { return deliver_event(weak, std::move(event)); };
  options.tls.roots = build_trust_roots(options_.trust);
  spdlog::info("[NATS] 使用 token 鉴权连接");
  // An empty token means none, for servers that map unauthenticated connections to a user.
  if (auto token = auth_token(); !token.empty()) options.token = std::move(token);
  options.timing = timing().client;
  options.timing.connect_timeout = attempt_timeout(timing(), servers);
  // A token refused on a reconnection waits as long as one refused on a start.
  options.timing.refused_delay_min = timing().auth_retry_min;
  options.timing.refused_delay_max = timing().auth_retry_max;
  // Each connect begins with the server after the one the last connect stopped at (or with the
  // one that answered last), so that servers that hang first in the list do not cost every
  // retry the same wait.
  options.first_server = next_server_->load() % servers;
  options.on_attempt = [next = next_server_](std::size_t server) { next->store(server); };
  // The client's own waits between reconnection rounds follow the link's clock.
  options.reconnect_wait = [link_clock = &clock()](std::chrono::milliseconds d) { return link_clock->sleep_for(d); };
  options.random = options_.random;

  if (!manager.strand) manager.strand = runtime().make_strand();
  auto attempt = nats::Client::connect(*manager.strand, url, std::move(options));
  auto limit = clock().sleep_for(timing().connect_timeout);
  auto outcome = co_await (std::move(attempt) || std::move(limit));
  if (outcome.index() == 1 || !std::get<0>(outcome)) next_server_->store((next_server_->load() + 1) % servers);
  if (outcome.index() == 1) {
    spdlog::error("[NATS] 连接超时({})", common::format_elapsed(timing().connect_timeout, detail::elapsed_digits));
    co_return fail(std::string("[NATS] Connection timeout"));
  }
  auto& connected = std::get<0>(outcome);
  if (!connected) {
    spdlog::error("[NATS] 连接失败: {}", nats::mask_secrets(connected.error().message));
    co_return fail("[NATS] Connection failed: {}", connected.error().message);
  }
  spdlog::info("[NATS] 连接成功, 耗时={}", common::format_elapsed(elapsed(), detail::elapsed_digits));
  spdlog::info("[NATS_DIAG] connect.step=connected elapsed_ms={}",
               std::chrono::duration_cast<std::chrono::milliseconds>(elapsed()).count());
  auto client = std::move(*connected);
  manager.client = client.clone();

  spdlog::info("[NATS_DIAG] connect.step=kv_open_start bucket={}", presence_bucket);
  nats::JetStream js(client);
  std::optional<nats::KeyValue> store;
  // A bucket that exists is the platform's, with its own replicas and limits: it is only ever
  // opened. It is created, with the presence settings, only when the server says it is missing;
  // a server that cannot say (JetStream electing a leader, no answer in time) fails the connect,
  // to be tried again, rather than have a bucket made over the platform's.
  auto opened = co_await js.find_key_value(std::string(presence_bucket));
  if (!opened) {
    spdlog::warn("[NATS_DIAG] connect.step=kv_open_failed bucket={}, err={}, will_create=false", presence_bucket,
                 nats::mask_secrets(opened.error().message));
    co_return fail("[NATS] Failed to open KV bucket: {}", opened.error().message);
  }
  if (*opened) {
    spdlog::info("[NATS_DIAG] connect.step=kv_open_ok bucket={}", presence_bucket);
    store.emplace(std::move(**opened));
  } else {
    spdlog::warn("[NATS_DIAG] connect.step=kv_open_failed bucket={}, err=stream not found, will_create=true",
                 presence_bucket);
    nats::KvConfig config;
    config.bucket = std::string(presence_bucket);
    config.max_age = timing().presence_ttl;
    auto created = co_await js.create_key_value(std::move(config));
    if (!created) co_return fail("[NATS] Failed to create KV bucket: {}", created.error().message);
    spdlog::info("[NATS_DIAG] connect.step=kv_create_ok bucket={}", presence_bucket);
    store.emplace(std::move(*created));
  }
  manager.kv = std::make_shared<nats::KeyValue>(store->with_timeout(timing().presence_put_timeout));
  manager.running->store(true);
  spdlog::info("[NATS_DIAG] connect.step=running_true elapsed_ms={}",
               std::chrono::duration_cast<std::chrono::milliseconds>(elapsed()).count());
  spdlog::info("[NATS] 初始化完成（含 KV bucket）");
  co_return ok();
}

}  // namespace norvel::cloud
