#include "nats_client/presence.hpp"

#include "common/json_writer.hpp"
#include "common/user_manager.hpp"
#include "nats/log_mask.hpp"
#include "nats_client/cloud_link.hpp"
#include "nats_client/detail/log_text.hpp"
#include "runtime/interval.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <spdlog/spdlog.h>

#include <chrono>

namespace norvel::cloud {

std::string serialize_presence_record(PresenceRecord const& record) {
  common::OrderedJson j = common::OrderedJson::object();
  j["user_id"] = record.user_id;
  j["timestamp"] = record.timestamp;
  return common::to_compact_text(j);
}

std::int64_t unix_seconds(runtime::Clock const& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
}

PresencePut presence_put(std::shared_ptr<nats::KeyValue> kv) {
  return [kv = std::move(kv)](std::string key, std::string value) { return kv->put(std::move(key), std::move(value)); };
}

boost::asio::awaitable<void> heartbeat_loop(std::shared_ptr<std::atomic<bool>> running, PresencePut put,
                                            runtime::Clock& clock, Timing timing) {
  std::uint64_t seq = 0;
  auto const interval_text = detail::seconds_text(timing.heartbeat_interval);
  auto const ttl_text = detail::seconds_text(timing.presence_ttl);
  spdlog::info("[NATS_DIAG] heartbeat.loop_started interval={}s ttl={}s", interval_text, ttl_text);
  runtime::Interval ticks(clock, timing.heartbeat_interval);
  for (;;) {
    co_await ticks.tick();
    if (!running->load()) {
      spdlog::info("[NATS] 心跳循环退出");
      co_return;
    }
    auto user = co_await common::get_current_user_record();
    if (!user) {
      spdlog::warn("[NATS] 用户未登录, 停止心跳");
      spdlog::info("[NATS] 心跳循环退出");
      co_return;
    }
    ++seq;
    PresenceRecord const record{user->user_id, unix_seconds(clock)};
    auto stored = co_await put(record.user_id, serialize_presence_record(record));
    if (stored) {
      spdlog::debug("[NATS_DIAG] heartbeat.ok seq={} key={} ts={} ttl={}s", seq, record.user_id, record.timestamp,
                    ttl_text);
    } else {
      spdlog::error("[NATS_DIAG] heartbeat.err seq={} key={}, error={}", seq, record.user_id,
                    nats::mask_secrets(stored.error().message));
    }
  }
}

boost::asio::awaitable<void> put_presence_once(PresencePut put, runtime::Clock& clock, Timing timing) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto user = co_await common::get_current_user_record();
  if (!user) co_return;
  PresenceRecord const record{user->user_id, unix_seconds(clock)};
  auto stored = put(record.user_id, serialize_presence_record(record));
  auto limit = clock.sleep_for(timing.reput_timeout);
  auto outcome = co_await (std::move(stored) || std::move(limit));
  if (outcome.index() == 1) {
    spdlog::warn("[NATS_DIAG] heartbeat.reconnect_put_timeout key={}", record.user_id);
  } else if (auto const& done = std::get<0>(outcome); done) {
    spdlog::info("[NATS_DIAG] heartbeat.reconnect_put_ok key={}", record.user_id);
  } else {
    spdlog::warn("[NATS_DIAG] heartbeat.reconnect_put_err key={}, err={}", record.user_id,
                 nats::mask_secrets(done.error().message));
  }
}

boost::asio::awaitable<void> CloudLink::reput_presence() {
  std::shared_ptr<nats::KeyValue> kv;
  {
    auto guard = co_await nats_manager_mutex_.lock();
    if (nats_manager_) kv = nats_manager_->kv;
  }
  if (!kv) co_return;
  co_await put_presence_once(presence_put(std::move(kv)), clock(), timing());
}

}  // namespace norvel::cloud
