// Debug notation for log lines: None / Some(...), texts double-quoted with backslash escapes,
// lists of texts in square brackets.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace norvel::common {

// "text" with \" \\ \n \r \t \0 and \u{..} for the other control characters.
std::string debug_text(std::string_view text);

// ["a", "b"]
std::string debug_list(std::vector<std::string> const& items);

inline std::string debug_value(std::string_view text) { return debug_text(text); }
inline std::string debug_value(std::string const& text) { return debug_text(text); }
inline std::string debug_value(bool b) { return b ? "true" : "false"; }
template <std::integral I>
  requires(!std::same_as<I, bool>)
std::string debug_value(I n) {
  return fmt::format("{}", n);
}
inline std::string debug_value(std::vector<std::string> const& items) { return debug_list(items); }

template <class T>
std::string debug_value(std::optional<T> const& v) {
  if (!v) return "None";
  return "Some(" + debug_value(*v) + ")";
}

}  // namespace norvel::common
