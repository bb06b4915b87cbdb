/*
 * Turns texts and lists of texts into quoted, escaped form in one pass, so a line break inside a
 * value cannot split a log line.
 */
#include "common/debug_notation.hpp"

namespace norvel::common {

std::string debug_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char ch : text) {
    // As unsigned char, UTF-8 bytes from 0x80 up compare above 0x20 and pass through unchanged; as
    // negative chars they would be escaped.
    auto const c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string debug_list(std::vector<std::string> const& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_text(items[i]);
  }
  out += ']';
  return out;
}

}  // namespace norvel::common
