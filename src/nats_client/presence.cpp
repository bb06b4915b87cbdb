/*
 * Keeps a time-stamped JSON entry for the signed-in user fresh in a key-value store, with the user
 * id as key. The heartbeat loop writes it on a steady tick, while CloudLink::reput_presence writes
 * it once under an overall time limit. Both read the user record at the start of a round, write
 * through a PresencePut and share one retry helper for failures that may pass. Waits and
 * timestamps come from the clock passed in, so the loop, the retries and the limit run on the same
 * time source.
 */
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

// The whole text must match: the same words inside a longer message count as a lasting error and
// are not retried.
bool presence_put_may_succeed_soon(std::string_view error) {
  return error == "no responders" || error == "timed out";
}

namespace {

// Puts the user's entry again every `retry` while the bucket cannot take it for a passing reason,
// until it is stored or `stop` says to give up; each try carries the time it is made.
boost::asio::awaitable<Result<std::uint64_t>> put_until_stored(PresencePut put, std::string user_id,
                                                               runtime::Clock& clock, milliseconds retry,
                                                               std::function<bool()> stop, int& retries) {
  for (;;) {
    PresenceRecord const record{user_id, unix_seconds(clock)};
    auto stored = co_await put(record.user_id, serialize_presence_record(record));
    // Three ways out: the put was stored, the error is not a passing one, or the caller wants no
    // further try. The caller gets the result of the last put, so a failure keeps its own message.
    if (stored || !presence_put_may_succeed_soon(stored.error().message) || stop()) co_return stored;
    co_await clock.sleep_for(retry);
    // The wait may have used up the caller's time or seen the loop stopped, so stop is asked again
    // before another put goes out.
    if (stop()) co_return stored;
    // Counts only the puts after the first one made here: stored at the first try leaves 0, stored
    // at the third leaves 2.
    ++retries;
  }
}

}  // namespace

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
    auto const due = co_await ticks.tick();
    // Read after the wait, so a stop that came during the interval prevents the next put.
    if (!running->load()) {
      spdlog::info("[NATS] 心跳循环退出");
      co_return;
    }
    // Read anew on each tick: signing out ends the loop, and a changed user id moves the entry to
    // the new key from that tick on.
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
      continue;
    }
    spdlog::error("[NATS_DIAG] heartbeat.err seq={} key={}, error={}", seq, record.user_id,
                  nats::mask_secrets(stored.error().message));
    // A bucket electing a leader answers "no responders" for a moment: waiting for the next tick
    // would let the entry come within one period of its end, or past it when two ticks fail.
    // The put is tried again until it is stored or the next tick is due.
    if (!presence_put_may_succeed_soon(stored.error().message)) continue;
    // Counted from the time this tick was due, not from now, so a slow first put shortens the time
    // left for retries instead of pushing the next tick back.
    auto const next_due = due + timing.heartbeat_interval;
    // True once another wait would reach the next tick. For example, with an interval of 30 s, a
    // retry of 2 s and a tick due at 100 s, next_due is 130 s: at 127 s a further try is allowed,
    // at 128 s it is not.
    auto const give_up = [&] { return !running->load() || clock.steady_now() + timing.presence_retry >= next_due; };
    if (give_up()) continue;
    int retries = 0;
    co_await clock.sleep_for(timing.presence_retry);
    if (give_up()) continue;
    // The first put of this tick has already failed and one wait has passed, so the helper's first
    // put is already a retry; hence the logs show retries + 1.
    auto again = co_await put_until_stored(put, record.user_id, clock, timing.presence_retry, give_up, retries);
    if (again) {
      spdlog::info("[NATS_DIAG] heartbeat.retry_ok seq={} key={} retries={}", seq, record.user_id, retries + 1);
    } else {
      spdlog::debug("[NATS_DIAG] heartbeat.retry_err seq={} key={} retries={}, error={}", seq, record.user_id,
                    retries + 1, nats::mask_secrets(again.error().message));
    }
  }
}

boost::asio::awaitable<void> put_presence_once(PresencePut put, runtime::Clock& clock, Timing timing) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto user = co_await common::get_current_user_record();
  if (!user) co_return;
  auto const key = user->user_id;
  // Within its limit the re-put, too, outlasts a bucket that is electing a leader.
  int retries = 0;
  // The stop function never gives up, so passing errors are retried until the limit below wins.
  // The counter is taken by reference and lives in this coroutine until both sides have ended.
  auto stored = put_until_stored(put, key, clock, timing.presence_retry, [] { return false; }, retries);
  auto limit = clock.sleep_for(timing.reput_timeout);
  // Whichever side finishes first cancels the other. Index 1 means the limit ran out; index 0
  // holds the put's result, which may still be an error.
  auto outcome = co_await (std::move(stored) || std::move(limit));
  if (outcome.index() == 1) {
    spdlog::warn("[NATS_DIAG] heartbeat.reconnect_put_timeout key={}", key);
  } else if (auto const& done = std::get<0>(outcome); done) {
    spdlog::info("[NATS_DIAG] heartbeat.reconnect_put_ok key={}", key);
  } else {
    spdlog::warn("[NATS_DIAG] heartbeat.reconnect_put_err key={}, err={}", key,
                 nats::mask_secrets(done.error().message));
  }
}

boost::asio::awaitable<void> CloudLink::reput_presence() {
  std::shared_ptr<nats::KeyValue> kv;
  {
    // The lock covers only copying the share of the store. The put can take as long as the re-put
    // limit, and holding the mutex that long would block whoever else needs the manager.
    auto guard = co_await nats_manager_mutex_.lock();
    if (nats_manager_) kv = nats_manager_->kv;
  }
  if (!kv) co_return;
  co_await put_presence_once(presence_put(std::move(kv)), clock(), timing());
}

}  // namespace norvel::cloud
