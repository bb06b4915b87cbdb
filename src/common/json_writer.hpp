// Writing JSON: the indented file form (two spaces, no final line feed) and the compact wire form.
// Records build an ordered_json in declared order; free values keep their sorted members.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace norvel::common {

using OrderedJson = nlohmann::ordered_json;

// Only '"', '\\' and control characters are escaped; other text, Chinese included, stays as it is.
// Invalid UTF-8 in a string is written as U+FFFD, so writing never fails.
std::string to_pretty_text(OrderedJson const& value);
std::string to_pretty_text(nlohmann::json const& value);
std::string to_compact_text(OrderedJson const& value);
std::string to_compact_text(nlohmann::json const& value);
// The compact text added to the end of `out`, so a message can be written in one buffer.
void append_compact_text(nlohmann::json const& value, std::string& out);

// An optional value written as its value or null.
template <class T>
OrderedJson optional_json(std::optional<T> const& value) {
  if (!value) return nullptr;
  return OrderedJson(*value);
}

}  // namespace norvel::common

namespace norvel::common {

// A record as a free value: the same members, ordered by name (the form some pages receive).
template <class T>
nlohmann::json as_free_value(T const& record) {
  return nlohmann::json(OrderedJson(record));
}

}  // namespace norvel::common
