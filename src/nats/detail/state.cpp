/*
 * Holds the transition table as a pure function: the caller keeps the current state, passes it in
 * with an input and stores the result itself.
 */
#include "nats/detail/state.hpp"

namespace norvel::nats::detail {

std::optional<State> next_state(State from, Input input) {
  switch (from) {
    // Losing the transport or giving up changes nothing before the first handshake; only a close
    // request ends this state early.
    case State::connecting:
      if (input == Input::handshake_done) return State::connected;
      if (input == Input::close_requested) return State::closed;
      return std::nullopt;
    case State::connected:
      if (input == Input::transport_lost) return State::reconnecting;
      if (input == Input::close_requested) return State::closed;
      return std::nullopt;
    case State::reconnecting:
      if (input == Input::handshake_done) return State::connected;
      if (input == Input::close_requested || input == Input::gave_up) return State::closed;
      return std::nullopt;
    case State::closed:
      return std::nullopt;
  }
  // Reached only by a value outside the enumerators, as the cases above all return.
  return std::nullopt;
}

char const* to_string(State state) {
  switch (state) {
    case State::connecting: return "connecting";
    case State::connected: return "connected";
    case State::reconnecting: return "reconnecting";
    case State::closed: return "closed";
  }
  return "unknown";
}

}  // namespace norvel::nats::detail
