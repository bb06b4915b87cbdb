// The states of a connection and the one function that says which changes are allowed.
#pragma once

#include <optional>

namespace norvel::nats::detail {

enum class State { connecting, connected, reconnecting, closed };

enum class Input {
  handshake_done,   // INFO, CONNECT and the first PONG went through
  transport_lost,   // the socket failed, the server hung up or stopped answering PINGs
  close_requested,  // close() or the last handle went away
  gave_up,          // reconnection is off or its attempts ran out
};

// None when `input` has no meaning in `from`; a closed connection stays closed.
std::optional<State> next_state(State from, Input input);

char const* to_string(State state);

}  // namespace norvel::nats::detail
