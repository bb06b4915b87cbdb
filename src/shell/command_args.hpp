// The argument kinds of the page commands and the reader that takes them out of a call.
#pragma once

#include "common/json_binding.hpp"
#include "shell/invoke.hpp"

#include <any>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace norvel::shell {

enum class ArgKind {
  App,        // the application handle, from the call itself
  State,      // a managed state, from the state store
  Text,       // std::string
  OptText,    // std::optional<std::string>
  Bool,       // bool
  OptBool,    // std::optional<bool>
  Json,       // nlohmann::json, passed on unchanged (null accepted)
  TextArray,  // std::vector<std::string>
  JsonArray,  // std::vector<nlohmann::json>
  TextMap,    // std::map<std::string, std::string>
  Record,     // a record read by its own reader, held as the record type
  Channel,    // shell::Channel
};

// An argument value of any kind; constructed only with in_place so a Result of it stays
// unambiguous next to its Error.
struct ArgValue {
  explicit ArgValue(std::in_place_t, std::any v) : value(std::move(v)) {}
  std::any value;
};

struct ArgSpec {
  ArgKind kind;
  std::string_view key;
  std::optional<std::type_index> state_type;
  // Record kind: reads the value into the record and answers it as std::any.
  std::function<Result<ArgValue>(nlohmann::json const&)> read_record;
};

namespace arg {
inline ArgSpec app() { return {ArgKind::App, "app", {}, {}}; }
template <class T>
ArgSpec state() {
  return {ArgKind::State, "state", std::type_index(typeid(T)), {}};
}
inline ArgSpec text(std::string_view key) { return {ArgKind::Text, key, {}, {}}; }
inline ArgSpec opt_text(std::string_view key) { return {ArgKind::OptText, key, {}, {}}; }
inline ArgSpec flag(std::string_view key) { return {ArgKind::Bool, key, {}, {}}; }
inline ArgSpec opt_flag(std::string_view key) { return {ArgKind::OptBool, key, {}, {}}; }
inline ArgSpec json(std::string_view key) { return {ArgKind::Json, key, {}, {}}; }
inline ArgSpec texts(std::string_view key) { return {ArgKind::TextArray, key, {}, {}}; }
inline ArgSpec jsons(std::string_view key) { return {ArgKind::JsonArray, key, {}, {}}; }
inline ArgSpec text_map(std::string_view key) { return {ArgKind::TextMap, key, {}, {}}; }
inline ArgSpec channel(std::string_view key) { return {ArgKind::Channel, key, {}, {}}; }
template <class T>
ArgSpec record(std::string_view key) {
  return {ArgKind::Record, key, {}, [](nlohmann::json const& v) -> Result<ArgValue> {
            auto r = common::read_json_value<T>(v);
            if (!r) return r.error();
            return ArgValue(std::in_place, std::move(*r));
          }};
}
}  // namespace arg

// The arguments of one call in list order; App and State entries hold the handle and the state.
class CallArgs {
 public:
  CallArgs(AppHandle app, std::vector<std::any> values, std::string caller_label = {})
      : app_(std::move(app)), values_(std::move(values)), caller_label_(std::move(caller_label)) {}
  AppHandle const& app() const { return app_; }
  // The window whose page made the call; empty when no page did.
  std::string const& caller_label() const { return caller_label_; }
  template <class T>
  T const& get(std::size_t index) const {
    return std::any_cast<T const&>(values_.at(index));
  }

 private:
  AppHandle app_;
  std::vector<std::any> values_;
  std::string caller_label_;
};

// Reads every argument in list order and stops at the first error, whose text is the wrapped
// "invalid args `{key}` for command `{command}`: {reason}".
Result<CallArgs> read_args(std::string_view command, std::vector<ArgSpec> const& specs, InvokeRequest const& request);

}  // namespace norvel::shell
