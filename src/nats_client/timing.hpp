// The durations and counts of the cloud link, in one injectable struct.
#pragma once

#include "nats/options.hpp"

#include <chrono>

namespace norvel::cloud {

using std::chrono::milliseconds;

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
  // Everything the NATS client itself waits for keeps the client's defaults.
  nats::Timing client;
};

}  // namespace norvel::cloud
