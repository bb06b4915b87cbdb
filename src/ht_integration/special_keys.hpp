// The names agents use for the special keys.
#pragma once

#include "ht_integration/pty_backend/session_status.hpp"
#include "ht_integration/session_error.hpp"

#include <string_view>

namespace norvel::terminal {

// "C-c", "Ctrl+C", "ENTER", "return", "tab", ... (compared in lower case, blanks not removed).
SessionResult<SpecialKey> special_key_bytes(std::string_view name);

}  // namespace norvel::terminal
