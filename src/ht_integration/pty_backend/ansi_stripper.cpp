#include "ht_integration/pty_backend/ansi_stripper.hpp"

#include "ht_integration/detail/regex.hpp"

namespace norvel::terminal {

std::string strip_ansi(std::string_view text) {
  static detail::Regex const pattern(
      "\\x1b\\[[0-9;?]*[A-Za-z]|\\x1b\\][^\\x07\\x1b]*(?:\\x07|\\x1b\\\\)|\\x1b[()][0-9A-Za-z]"
      "|\\x1b[=>Nc]|\\x1b\\[[\\x30-\\x3f]*[\\x20-\\x2f]*[\\x40-\\x7e]|\\x07|\\x08|\\r");
  return pattern.remove_all(text);
}

}  // namespace norvel::terminal
