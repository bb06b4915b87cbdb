// Connection events reported to the one callback a connection is given.
#pragma once

#include <cstdint>
#include <string>

namespace norvel::nats {

enum class EventKind {
  connected,     // the first connection, and every reconnection (then `reconnected` is set)
  disconnected,  // the transport was lost; reconnection starts
  lame_duck,     // the server announced it is shutting down
  closed,        // the connection ended for good
  slow_consumer, // a subscription's queue was full and messages were dropped
  server_error,  // an -ERR from the server
  client_error,  // a failure on our side (a failed reconnection attempt, a protocol error)
};

struct Event {
  EventKind kind = EventKind::connected;
  bool reconnected = false;
  std::uint64_t sid = 0;  // the subscription of a slow_consumer event
  std::string text;       // the error of server_error and client_error

  // One line: "connected", "reconnected", "disconnected", "lame duck mode detected", "closed",
  // "slow consumers for subscription 3", "server error: ...", "client error: ...".
  std::string describe() const;
};

}  // namespace norvel::nats
