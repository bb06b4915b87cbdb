// The durations and counts of the cloud link, in one injectable struct.
#pragma once

#include "nats/options.hpp"

#include <chrono>
#include <cstddef>

namespace norvel::cloud {

using std::chrono::milliseconds;

// The platform's tool calls go through two lanes by the size of their request. Small ones: at
// most `max_running` (and `max_running_bytes` of requests) run at once, at least one whatever its
// size; later ones wait in order, up to `max_waiting` and `max_waiting_bytes`; beyond that a call
// is dropped and one warning says so. A running call holds its request parsed, several times
// over, which for small values takes tens of times its text: the running budget is kept small for
// that. A request over `large_call_bytes` takes the large lane, with bounds of its own, so that
// one held for long (its server stopped reading) never keeps the small calls waiting. The
// threshold is the small lane's byte budget shared by its count: held small calls fill the
// count before the bytes, so calls just under it cannot keep a tiny one out either. The large
// lane's running budget is as small, for the same reason; one call over it still runs alone.
struct CallLimits {
  std::size_t max_running = 64;
  std::size_t max_running_bytes = 4 * 1024 * 1024;
  std::size_t max_waiting = 4096;
  std::size_t max_waiting_bytes = 32 * 1024 * 1024;
  std::size_t large_call_bytes = 64 * 1024;
  std::size_t max_large_running = 16;
  std::size_t max_large_running_bytes = 4 * 1024 * 1024;
  std::size_t max_large_waiting = 1024;
  std::size_t max_large_waiting_bytes = 64 * 1024 * 1024;
};

// The NATS client's own waits, as the link sets them: the maintained clients' pool walk and
// reconnection, with a keep-alive of its own. nats.go and nats.js PING every 2 minutes and give
// up after 2 unanswered; a node that froze (its sockets open, nothing answering) would keep the
// session for 4 to 6 minutes. Here a PING every 5 s and 2 unanswered leave it within 15 s.
inline nats::Timing link_client_timing() {
  nats::Timing t;
  t.ping_interval = milliseconds(5'000);
  t.max_pings_out = 2;
  return t;
}

struct Timing {
  // The whole connection attempt: TLS, protocol handshake, authentication.
  milliseconds connect_timeout{10'000};
  // One server of the list gets this share of the connect limit, at least the minimum, so that
  // servers that accept and never answer leave time for the next. A single server gets it all.
  milliseconds attempt_timeout_min{3'000};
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
  // A token the server refused is tried again far less often: it can only have changed on the
  // server's side, and each try costs every client the same refusal.
  milliseconds auth_retry_min{30'000};
  milliseconds auth_retry_max{600'000};
  // A presence put the bucket answers "no responders" (its stream is electing a leader) is
  // tried again after this, until the next heartbeat is due.
  milliseconds presence_retry{250};
  // A presence put waits this long for its acknowledgement: one sent while the bucket has no
  // leader may get no answer at all, and JetStream's usual 5 s would hold its retry back.
  milliseconds presence_put_timeout{1'000};
  // Network changes closer together than this count as one.
  milliseconds network_change_min_interval{1'000};
  // The largest instance publication, below the server's announced limit in any case: a longer
  // one has its largest tool listings cut.
  std::size_t max_publication_bytes = std::size_t{8} << 20;
  CallLimits calls;
  nats::Timing client = link_client_timing();
};

// The limit of one attempt at one of `servers` servers.
milliseconds attempt_timeout(Timing const& timing, std::size_t servers);

}  // namespace norvel::cloud
