// The durations and counts of the cloud link, in one injectable struct.
#pragma once

#include "nats/options.hpp"

#include <chrono>
#include <cstddef>

namespace norvel::cloud {

using std::chrono::milliseconds;

// The platform's tool calls: at most `max_running` (and `max_running_bytes` of requests) run at
// once, at least one whatever its size; later ones wait in order, up to `max_waiting` and
// `max_waiting_bytes`; beyond that a call is dropped and one warning says so. A running call
// holds its request parsed, several times over, which for small values takes tens of times its
// text: the running budget is kept small for that.
struct CallLimits {
  std::size_t max_running = 64;
  std::size_t max_running_bytes = 4 * 1024 * 1024;
  std::size_t max_waiting = 4096;
  std::size_t max_waiting_bytes = 64 * 1024 * 1024;
};

struct Timing {
  // The whole connection attempt: TLS, protocol handshake, authentication.
  milliseconds connect_timeout{10'000};
  milliseconds heartbeat_interval{4'000};
  // Maximum age of a presence entry: three heartbeat periods.
  milliseconds presence_ttl{12'000};
  // The one-shot presence renewal after a (re)connection, acknowledgement included.
  milliseconds reput_timeout{3'000};
  // How long the on-connect steps wait for the live client: checks times step.
  int active_client_checks = 20;
  milliseconds active_client_check_step{100};
  milliseconds sync_delay{1'500};
  // After a failed connect, while a user with a secret is stored: attempt n waits
  // min * 2^(n-1), capped at max, less up to a quarter at random so that many clients coming
  // back online do not all knock at once. The cap is a desktop's: a server that is back serves
  // a signed-in user again within seconds, and a network that comes back is tried at once.
  milliseconds connect_retry_min{1'000};
  milliseconds connect_retry_max{3'000};
  // Network changes closer together than this count as one.
  milliseconds network_change_min_interval{1'000};
  CallLimits calls;
  // Everything the NATS client itself waits for keeps the client's defaults.
  nats::Timing client;
};

}  // namespace norvel::cloud
