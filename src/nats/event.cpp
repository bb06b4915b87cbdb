/*
 * Renders an event as one line, reading just the fields that belong to its kind: reconnected for
 * connected, sid for slow_consumer, text for the two errors.
 */
#include "nats/event.hpp"

#include <fmt/format.h>

namespace norvel::nats {

std::string Event::describe() const {
  switch (kind) {
    case EventKind::connected: return reconnected ? "reconnected" : "connected";
    case EventKind::disconnected: return "disconnected";
    case EventKind::lame_duck: return "lame duck mode detected";
    case EventKind::closed: return "closed";
    case EventKind::slow_consumer: return fmt::format("slow consumers for subscription {}", sid);
    case EventKind::server_error: return fmt::format("server error: {}", text);
    case EventKind::client_error: return fmt::format("client error: {}", text);
  }
  // Reached only if kind holds a value outside the enumerators.
  return "unknown event";
}

}  // namespace norvel::nats
