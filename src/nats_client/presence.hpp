// The presence entry of the signed-in user in the bucket user_presence, and the heartbeat that
// keeps it alive.
#pragma once

#include "nats/jetstream.hpp"
#include "nats_client/timing.hpp"
#include "runtime/clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace norvel::cloud {

struct PresenceRecord {
  std::string user_id;
  std::int64_t timestamp = 0;  // Unix seconds
};

// {"user_id":"...","timestamp":N}, in that order, without spaces.
std::string serialize_presence_record(PresenceRecord const& record);

// Whole Unix seconds of the clock's wall time.
std::int64_t unix_seconds(runtime::Clock const& clock);

// Puts the entry at once, then every heartbeat interval, until `running` reads false or nobody
// is signed in. Overdue ticks fire back to back; one put at a time.
boost::asio::awaitable<void> heartbeat_loop(std::shared_ptr<std::atomic<bool>> running,
                                            std::shared_ptr<nats::KeyValue> kv, runtime::Clock& clock,
                                            Timing timing);

}  // namespace norvel::cloud
