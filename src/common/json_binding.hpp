// Binding of JSON into records: required, optional and defaulted fields, integer kinds with range
// checks, nested records, maps where a later member wins, and free values.
#pragma once

#include "common/json_node.hpp"
#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <concepts>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::common {

// How a value read is described in a type error: "null", "integer `5`", "string \"x\"", "map"...
std::string describe_found(JsonNode const& node);
// "invalid type: <found>, expected <expected>" at the value's position.
Error type_error(JsonNode const& node, std::string_view expected);
// "invalid value: <found>, expected <expected>" at the value's position.
Error value_error(JsonNode const& node, std::string_view expected);

template <std::integral I>
constexpr std::string_view integer_kind_name() {
  constexpr bool is_signed = std::numeric_limits<I>::is_signed;
  switch (sizeof(I)) {
    case 1: return is_signed ? "i8" : "u8";
    case 2: return is_signed ? "i16" : "u16";
    case 4: return is_signed ? "i32" : "u32";
    default: return is_signed ? "i64" : "u64";
  }
}

namespace detail {
// The literal's value when it fits a signed or unsigned 64-bit integer.
std::optional<__int128> integer_literal(std::string_view literal);
}  // namespace detail

Result<void> read_value(JsonNode const& node, std::string& out);
Result<void> read_value(JsonNode const& node, bool& out);
Result<void> read_value(JsonNode const& node, nlohmann::json& out);

template <std::integral I>
  requires(!std::same_as<I, bool>)
Result<void> read_value(JsonNode const& node, I& out) {
  constexpr auto kind = integer_kind_name<I>();
  if (node.kind != JsonNode::Kind::Integer) return type_error(node, kind);
  auto const v = detail::integer_literal(node.text);
  if (!v || *v < static_cast<__int128>(std::numeric_limits<I>::min()) ||
      *v > static_cast<__int128>(std::numeric_limits<I>::max())) {
    return value_error(node, kind);
  }
  out = static_cast<I>(*v);
  return ok();
}

// null (or absence, handled by the struct reader) gives no value.
template <class T>
Result<void> read_value(JsonNode const& node, std::optional<T>& out) {
  if (node.kind == JsonNode::Kind::Null) {
    out.reset();
    return ok();
  }
  T value{};
  if (auto r = read_value(node, value); !r) return r;
  out = std::move(value);
  return ok();
}

template <class T>
Result<void> read_value(JsonNode const& node, std::vector<T>& out) {
  if (node.kind != JsonNode::Kind::Array) return type_error(node, "a sequence");
  std::vector<T> items;
  items.reserve(node.items.size());
  for (auto const& item : node.items) {
    T value{};
    if (auto r = read_value(item, value); !r) return r;
    items.push_back(std::move(value));
  }
  out = std::move(items);
  return ok();
}

// A map of arbitrary members: a name given twice keeps its later value.
template <class T>
Result<void> read_value(JsonNode const& node, std::map<std::string, T>& out) {
  if (node.kind != JsonNode::Kind::Object) return type_error(node, "a map");
  std::map<std::string, T> entries;
  for (auto const& m : node.members) {
    T value{};
    if (auto r = read_value(m.value, value); !r) return r;
    entries.insert_or_assign(m.key, std::move(value));
  }
  out = std::move(entries);
  return ok();
}

// Reads one JSON object into declared fields. Members are taken in text order: unknown ones are
// skipped (or kept as extras), a declared one given twice fails, and once the object ends the
// first missing required field in declared order fails.
class StructReader {
 public:
  StructReader(JsonNode const& node, std::string_view struct_name) : node_(node), name_(struct_name) {}

  template <class T>
  StructReader& required(std::string_view key, T& target) {
    return add(key, true, target);
  }
  // Absent or null: no value.
  template <class T>
  StructReader& optional(std::string_view key, std::optional<T>& target) {
    return add(key, false, target);
  }
  // Absent: the target keeps the default it holds; null is a type error.
  template <class T>
  StructReader& defaulted(std::string_view key, T& target) {
    return add(key, false, target);
  }
  // Every undeclared member, as free values; a repeated name keeps its later value.
  StructReader& rest(std::map<std::string, nlohmann::json>& extras) {
    extras_ = &extras;
    return *this;
  }

  Result<void> read();

 private:
  struct Field {
    std::string_view key;
    bool required;
    std::function<Result<void>(JsonNode const&)> read;
  };

  template <class T>
  StructReader& add(std::string_view key, bool is_required, T& target) {
    fields_.push_back({key, is_required, [&target](JsonNode const& n) { return read_value(n, target); }});
    return *this;
  }

  JsonNode const& node_;
  std::string_view name_;
  std::vector<Field> fields_;
  std::map<std::string, nlohmann::json>* extras_ = nullptr;
};

// A whole JSON text read into T; errors carry " at line L column C".
template <class T>
Result<T> read_json_text(std::string_view text) {
  auto node = parse_json(text);
  if (!node) return node.error();
  T out{};
  if (auto r = read_value(*node, out); !r) return r.error();
  return out;
}

// A free value already in memory converted into T; errors carry no position.
template <class T>
Result<T> read_json_value(nlohmann::json const& value) {
  JsonNode const node = to_node(value);
  T out{};
  if (auto r = read_value(node, out); !r) return r.error();
  return out;
}

// Whether a whole text reads as T; the error is the reader's.
template <class T>
Result<void> check_json_text(std::string_view text) {
  if (auto r = read_json_text<T>(text); !r) return r.error();
  return ok();
}

}  // namespace norvel::common
