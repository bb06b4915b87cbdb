/*
 * Turns parsed JSON nodes into C++ values and words the errors when a node does not fit.
 * StructReader::read walks the members once in text order, passes each declared one to the
 * function its field was registered with, and then looks for required fields that never came.
 * Targets are written along the way, so a failed read can leave a record partly filled.
 */
#include "common/json_binding.hpp"

#include "common/debug_notation.hpp"

#include <charconv>

namespace norvel::common {

namespace {

// A container is reported at its opening bracket, a scalar at its last character: in `[12]` a
// wrong 12 gives column 3.
std::optional<JsonPos> error_pos(JsonNode const& node) {
  bool const container = node.kind == JsonNode::Kind::Array || node.kind == JsonNode::Kind::Object;
  return container ? node.start : node.end;
}

}  // namespace

std::string describe_found(JsonNode const& node) {
  using K = JsonNode::Kind;
  switch (node.kind) {
    case K::Null: return "null";
    case K::Bool: return node.boolean ? "boolean `true`" : "boolean `false`";
    case K::Integer: return "integer `" + node.text + "`";
    case K::Float: return "floating point `" + node.text + "`";
    case K::String: return "string " + debug_text(node.text);
    case K::Array: return "sequence";
    case K::Object: return "map";
  }
  return "value";
}

Error type_error(JsonNode const& node, std::string_view expected) {
  return json_error(fmt::format("invalid type: {}, expected {}", describe_found(node), expected),
                    error_pos(node));
}

Error value_error(JsonNode const& node, std::string_view expected) {
  return json_error(fmt::format("invalid value: {}, expected {}", describe_found(node), expected),
                    error_pos(node));
}

// The sign picks the parse, so values run from -2^63 to 2^64-1. The 128-bit result holds both
// ends, which lets the caller compare against its own type's limits without a sign change.
std::optional<__int128> detail::integer_literal(std::string_view literal) {
  auto const* first = literal.data();
  auto const* last = first + literal.size();
  if (!literal.empty() && literal.front() == '-') {
    int64_t v;
    if (std::from_chars(first, last, v).ec != std::errc{}) return std::nullopt;
    return v;
  }
  uint64_t v;
  if (std::from_chars(first, last, v).ec != std::errc{}) return std::nullopt;
  return v;
}

Result<void> read_value(JsonNode const& node, std::string& out) {
  if (node.kind != JsonNode::Kind::String) return type_error(node, "a string");
  out = node.text;
  return ok();
}

Result<void> read_value(JsonNode const& node, bool& out) {
  if (node.kind != JsonNode::Kind::Bool) return type_error(node, "a boolean");
  out = node.boolean;
  return ok();
}

// Takes a node of any kind, null included, so it cannot fail.
Result<void> read_value(JsonNode const& node, nlohmann::json& out) {
  out = to_free_value(node);
  return ok();
}

Result<void> StructReader::read() {
  if (node_.kind != JsonNode::Kind::Object) return type_error(node_, fmt::format("struct {}", name_));
  std::vector<bool> seen(fields_.size(), false);
  for (auto const& member : node_.members) {
    size_t index = 0;
    while (index < fields_.size() && fields_[index].key != member.key) ++index;
    // Undeclared names skip the duplicate check below; a repeated one just overwrites its extra.
    if (index == fields_.size()) {
      if (extras_) (*extras_)[member.key] = to_free_value(member.value);
      continue;
    }
    // Tested before the second value is read, so the target still holds the first one.
    if (seen[index]) return json_error(fmt::format("duplicate field `{}`", member.key), member.key_end);
    seen[index] = true;
    if (auto r = fields_[index].read(member.value); !r) return r;
  }
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].required && !seen[i]) {
      // No single member is at fault, so the error points at the closing brace.
      return json_error(fmt::format("missing field `{}`", fields_[i].key), node_.end);
    }
  }
  return ok();
}

}  // namespace norvel::common
