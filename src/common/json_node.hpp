// The strict JSON reader's tree: every value with where it stood in the text, objects with their
// members in text order (repeated names kept), so record readers can report exact positions.
#pragma once

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::common {

// Line counted from 1; column is the byte column on that line, counted from 1.
struct JsonPos {
  uint32_t line = 1;
  uint32_t column = 0;
};

struct JsonMember;

struct JsonNode {
  enum class Kind { Null, Bool, Integer, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a string's decoded value, or a number's literal as written
  std::vector<JsonNode> items;
  std::vector<JsonMember> members;
  // Absent for values converted from memory: their errors carry no position.
  std::optional<JsonPos> start;
  std::optional<JsonPos> end;

  JsonMember const* find(std::string_view key) const;  // the last member of that name
};

struct JsonMember {
  std::string key;
  std::optional<JsonPos> key_end;
  JsonNode value;
};

// Nesting deeper than this is refused, so hostile input cannot exhaust the stack.
inline constexpr int json_max_depth = 128;

// Reads one UTF-8 JSON text: only space, tab, CR and LF may surround the value.
// Errors read "<message> at line L column C".
Result<JsonNode> parse_json(std::string_view text);

// The free value of a tree: members sorted by name, a repeated name keeping its later value.
nlohmann::json to_free_value(JsonNode const& node);
// The same from a tree that is given up: its strings are moved, not copied.
nlohmann::json to_free_value(JsonNode&& node);

// A tree of a value already in memory; it carries no positions.
JsonNode to_node(nlohmann::json const& value);

// "<message> at line L column C" when the position is known, else the message alone.
Error json_error(std::string message, std::optional<JsonPos> pos);

}  // namespace norvel::common
