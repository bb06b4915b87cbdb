// The presence entry of the signed-in user in the bucket user_presence, and the heartbeat that
// keeps it alive.
#pragma once

#include "common/result.hpp"
#include "nats/jetstream.hpp"
#include "nats_client/timing.hpp"
#include "runtime/clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace norvel::cloud {

struct PresenceRecord {
  std::string user_id;
  std::int64_t timestamp = 0;  // Unix seconds
};

// {"user_id":"...","timestamp":N}, in that order, without spaces.
std::string serialize_presence_record(PresenceRecord const& record);

// Whole Unix seconds of the clock's wall time.
std::int64_t unix_seconds(runtime::Clock const& clock);

// One put into the presence bucket: the entry's new revision once the bucket has stored it.
using PresencePut = std::function<boost::asio::awaitable<Result<std::uint64_t>>(std::string key, std::string value)>;

// "no responders" (the bucket's stream has no leader for a moment) and "timed out": a put tried
// again shortly may be stored.
bool presence_put_may_succeed_soon(std::string_view error);

// Puts through the store; the function holds its own share of it.
PresencePut presence_put(std::shared_ptr<nats::KeyValue> kv);

// Puts the entry at once, then every heartbeat interval, until `running` reads false or nobody
// is signed in. Overdue ticks fire back to back; one put at a time. A put that may succeed soon
// is tried again every presence retry until it is stored or the next tick is due.
boost::asio::awaitable<void> heartbeat_loop(std::shared_ptr<std::atomic<bool>> running, PresencePut put,
                                            runtime::Clock& clock, Timing timing);

// One put of the signed-in user's entry, tried again as the heartbeat does, bounded as a whole
// by the re-put limit; nothing without a user.
boost::asio::awaitable<void> put_presence_once(PresencePut put, runtime::Clock& clock, Timing timing);

}  // namespace norvel::cloud
