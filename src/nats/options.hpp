// How a connection is made and kept: identity, authentication, TLS, limits and timings.
#pragma once

#include "nats/event.hpp"
#include "nats/tls.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace norvel::nats {

using std::chrono::milliseconds;

struct Timing {
  // One connection attempt: TCP, TLS, WebSocket upgrade and the protocol handshake.
  milliseconds connect_timeout{5000};
  // Client PINGs; after `max_pings_out` unanswered ones the connection counts as lost.
  milliseconds ping_interval{60000};
  int max_pings_out = 2;
  // A reconnection tries every server of the pool in turn without waiting; after round n (from
  // 1) found none it waits min * 2^(n-1), capped at max, plus up to `reconnect_jitter` chosen at
  // random so that many clients do not return at once. The cap is a desktop's: a server that is
  // back is found within about two seconds.
  milliseconds reconnect_delay_min{100};
  milliseconds reconnect_delay_max{2000};
  milliseconds reconnect_jitter{100};
  // A round in which every server refused the token waits far longer, min * 2^(n-1) up to max
  // after the n-th such round in a row: a token can only be let in again by a change on the
  // servers' side, and each try costs the same refusal. (nats.go and nats.js give up after two
  // refusals and leave the connection closed.)
  milliseconds refused_delay_min{30000};
  milliseconds refused_delay_max{600000};
  // A connection lost sooner than this after its handshake counts as a failed round: a server
  // that drops every client it greets is then tried at the pace of the waits, not at once.
  milliseconds stable_connection{2000};
  // After a network change, how long a connection that looks up has to answer a PING.
  milliseconds network_probe_timeout{3000};
  milliseconds request_timeout{10000};
  milliseconds flush_timeout{10000};
  // What close() allows for sending what is still queued.
  milliseconds close_flush_timeout{2000};
};

// The wait after reconnection round `round` (from 1) found no server; `random` in [0, 1).
milliseconds reconnect_delay(Timing const& timing, int round, double random);
// The wait after the `round`-th round in a row (from 1) in which every server refused the token.
milliseconds refused_delay(Timing const& timing, int round, double random);

// The handler of one event. The connection runs handlers one at a time, in order, apart from the
// code that reads the socket, so a handler may use the connection.
using EventCallback = std::function<boost::asio::awaitable<void>(Event)>;

struct Options {
  std::string name;                  // shown by the server's monitoring
  std::optional<std::string> token;  // sent as auth_token; never logged
  bool echo = true;                  // false: our publications never reach our subscriptions
  TlsConfig tls;
  EventCallback on_event;
  bool reconnect = true;
  std::optional<int> max_reconnects;  // rounds through the pool; none: try for ever
  std::size_t max_discovered_servers = 32;  // servers the servers announce that the pool keeps
  std::size_t reconnect_buffer_size = 8 * 1024 * 1024;  // publications held while disconnected
  // The largest message read from a server: its announced max_payload, never more than this,
  // and this when it announces none. A larger one ends the connection before it is read.
  std::size_t max_message_size = 64 * 1024 * 1024;
  // The server of the list the first connection tries first; the others follow in turn.
  std::size_t first_server = 0;
  // Told the index in the list of each server the first connection tries, as the attempt begins.
  std::function<void(std::size_t)> on_attempt;
  // What one subscription holds for a consumer that has not caught up, in messages and in
  // bytes (subject, reply, headers and payload); beyond either, messages are dropped and one
  // slow_consumer event says so, until the consumer is back under half of both.
  std::size_t pending_messages_limit = 512 * 1024;
  std::size_t pending_bytes_limit = 64 * 1024 * 1024;
  std::string inbox_prefix = "_INBOX";
  Timing timing;
  // A number in [0, 1) for the reconnection jitter; injectable so tests can fix it.
  std::function<double()> random;
  // How a reconnection waits between rounds; empty: a steady timer. Injectable so that a test of
  // a long outage need not wait it out.
  std::function<boost::asio::awaitable<void>(milliseconds)> reconnect_wait;
};

// What the server announced in its INFO.
struct ServerInfo {
  std::string server_id;
  std::string server_name;
  std::string version;
  int proto = 0;
  std::size_t max_payload = 1024 * 1024;
  bool max_payload_announced = false;
  bool headers = false;
  bool auth_required = false;
  bool tls_required = false;
  bool tls_available = false;
  bool lame_duck = false;
  std::uint64_t client_id = 0;
  // The cluster's nodes, "host:port" each; what a WebSocket client is told may come in either.
  std::vector<std::string> connect_urls;
  std::vector<std::string> ws_connect_urls;
};

}  // namespace norvel::nats
