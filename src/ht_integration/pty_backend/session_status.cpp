/*
 * Turns a session's state into display text and a special key into the bytes sent for it.
 */
#include "ht_integration/pty_backend/session_status.hpp"

#include <fmt/format.h>

namespace norvel::terminal {

std::string SessionStatus::display() const {
  switch (kind) {
    case Kind::Running: return "Running";
    case Kind::WaitingInput:
      // A WaitingInput status built without a prompt is shown as GenericInput with no text after
      // the colon.
      return fmt::format("WaitingInput({}): {}",
                         prompt_type_name(prompt ? prompt->kind : PromptType::GenericInput),
                         prompt ? prompt->text : std::string());
    case Kind::Completed: return "Completed";
    case Kind::Exited: return "Exited";
  }
  // Reached only by a value outside the enumeration.
  return "Running";
}

std::string_view special_key_bytes_of(SpecialKey key) {
  switch (key) {
    case SpecialKey::CtrlC: return "\x03";
    case SpecialKey::CtrlD: return "\x04";
    case SpecialKey::CtrlZ: return "\x1a";
    case SpecialKey::Enter: return "\r";
    case SpecialKey::Tab: return "\t";
  }
  return "";
}

}  // namespace norvel::terminal
