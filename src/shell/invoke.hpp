// One page command call as the dispatcher receives it: name, payload, caller and its responder.
#pragma once

#include "common/json_writer.hpp"
#include "platform/shell_backend.hpp"
#include "shell/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace norvel::shell {

// Answers one call exactly once; later answers are dropped. Copies share the one answer and may
// be used from any thread.
class Responder {
 public:
  Responder() = default;
  Responder(nlohmann::json id, platform::ReplyFn reply);

  void resolve(common::OrderedJson const& value) const;
  void reject(common::OrderedJson const& error) const;
  bool answered() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  struct State {
    nlohmann::json id;
    platform::ReplyFn reply;
    std::atomic<bool> used{false};
  };
  void send(bool ok, common::OrderedJson const& body) const;
  std::shared_ptr<State> state_;
};

// The arguments of a call: a JSON value (as a rule an object) or raw bytes.
using InvokePayload = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

struct InvokeRequest {
  std::string command;
  InvokePayload payload;
  Responder responder;
  AppHandle app;
  platform::PageContext caller;
};

// Takes a request and answers true when it handles it (and then owns the answer); false leaves
// the request untouched for the shell's not-found answer.
using InvokeHandler = std::function<bool(InvokeRequest& request)>;

// Whether a command name names a built-in command of the shell ("window|close", "plugin:dialog|open").
bool is_builtin_command(std::string_view command);
// The capability key of a built-in command: "window|toggleMaximize" gives
// "plugin:window|internal_toggle_maximize", "window|setFocus" "plugin:window|set_focus".
std::string builtin_command_key(std::string_view command);

// The compact JSON text of a value; text that is not UTF-8 is written as U+FFFD.
std::string to_json_text(common::OrderedJson const& value);

}  // namespace norvel::shell
