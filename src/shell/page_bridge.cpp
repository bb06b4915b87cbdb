// The host side of the page bridge: checks who speaks, then routes invoke, listen, unlisten, emit.
#include "shell/detail/app_core.hpp"

#include "runtime/task.hpp"

#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

namespace norvel::shell::detail {
namespace {

// A missing or non-string secret counts as a mismatch. The sizes are compared first because
// CRYPTO_memcmp reads the same number of bytes from both sides; its time does not depend on where
// they differ.
bool secret_matches(nlohmann::json const& message, std::string const& secret) {
  auto it = message.find("secret");
  if (it == message.end() || !it->is_string()) return false;
  auto const& given = it->get_ref<std::string const&>();
  return given.size() == secret.size() && CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

// A member that is absent and one of another type both give an empty string, so callers need no
// type checks of their own.
std::string string_member(nlohmann::json const& message, char const* key) {
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Holds the core weakly: a summary still waiting when the application ends is not written.
boost::asio::awaitable<void> flush_later(std::weak_ptr<AppCore> weak, runtime::Clock::SteadyTime at) {
  auto core = weak.lock();
  if (!core) co_return;
  auto& clock = core->clock;
  // Drops the strong reference before the wait; kept across it, the sleeping task would hold the
  // core alive until `at`.
  core.reset();
  co_await clock.sleep_until(at);
  if (auto alive = weak.lock()) alive->flush_refusals();
}

}  // namespace
}  // namespace norvel::shell::detail

namespace norvel::shell {

bool is_builtin_command(std::string_view command) {
  return command.rfind("plugin:", 0) == 0 || command.find('|') != std::string_view::npos;
}

// Gives the different spellings of a command one key, used for both the permission check and the
// dispatch. "window|setTitle" and "plugin:window|set_title" both become "plugin:window|set_title".
std::string builtin_command_key(std::string_view command) {
  if (command.rfind("plugin:", 0) == 0) command.remove_prefix(7);
  std::string key = "plugin:";
  for (char c : command) {
    if (c >= 'A' && c <= 'Z') {
      key.push_back('_');
      key.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      key.push_back(c);
    }
  }
  // Runs after the case conversion, so that "toggleMaximize" and "toggle_maximize" both end at the
  // internal name.
  if (key == "plugin:window|toggle_maximize") key = "plugin:window|internal_toggle_maximize";
  return key;
}

}  // namespace norvel::shell

namespace norvel::shell::detail {

void AppCore::on_page_message(platform::PageContext const& from, std::string text, platform::ReplyFn reply) {
  // The last argument turns exceptions off: bad JSON comes back as a discarded value, tested next.
  auto message = nlohmann::json::parse(text, nullptr, false);
  // Without an id there is nothing to address an answer to, so such a message is only logged.
  if (message.is_discarded() || !message.is_object() || !message.contains("id")) {
    warn_refused(from.label, fmt::format("[Main] dropped a malformed page message from window {}", from.label));
    return;
  }
  // Made before the secret is checked, so that a refused caller still gets its rejection.
  Responder responder(message["id"], std::move(reply));
  // Both conditions must hold: a framed page is refused even when it sends the right secret.
  if (!from.top_frame || !secret_matches(message, secret)) {
    warn_refused(from.label,
                 fmt::format("[Main] refused a page message without the page secret (window {})", from.label));
    responder.reject("Refused: the call does not come from the program's own pages");
    return;
  }
  auto type = string_member(message, "type");
  // Leaves before the event checks, since handle_invoke asks for permission under the command's
  // own key.
  if (type == "invoke") return handle_invoke(from, message, std::move(responder));

  auto event = string_member(message, "event");
  std::string_view key = type == "listen"     ? "event|listen"
                         : type == "unlisten" ? "event|unlisten"
                         : type == "emit"     ? "event|emit"
                                              : "";
  if (key.empty()) return responder.reject(fmt::format("unknown message type `{}`", type));
  auto target = message.find("target");
  // A target that is not a string counts as none: the emit then goes out untargeted and needs
  // "event|emit" instead of "event|emit_to".
  bool targeted = type == "emit" && target != message.end() && target->is_string();
  if (targeted) key = "event|emit_to";
  if (!context.authority.allows(fmt::format("plugin:{}", key), from.label, from.label, {from.local, from.url})) {
    return responder.reject(fmt::format("Command plugin:{} not allowed for window `{}`", key, from.label));
  }
  if (!valid_event_name(event)) return responder.reject(fmt::format("invalid event name `{}`", event));

  if (type == "emit") {
    std::optional<std::string> to;
    if (targeted) to = target->get<std::string>();
    // An emit without a payload delivers JSON null.
    auto payload = message.contains("payload") ? message["payload"] : nlohmann::json();
    auto sent = emit(to, event, payload);
    return sent ? responder.resolve(nullptr) : responder.reject(sent.error().message);
  }
  auto handler = message.find("handler");
  if (handler == message.end() || !handler->is_number_integer()) {
    return responder.reject("a listen message needs an integer `handler`");
  }
  // Unlisten has to name the same attachment, event and handler number that the listen was made
  // with.
  if (type == "listen") subscribe(from.attachment, event, handler->get<std::int64_t>());
  else unsubscribe(from.attachment, event, handler->get<std::int64_t>());
  // Sent for both types without looking at an outcome, so an unlisten is answered the same way
  // whether or not it matched a subscription.
  responder.resolve(nullptr);
}

void AppCore::warn_refused(std::string const& label, std::string line) {
  // Any page, framed ones too, can post in a loop; the log gets a count instead of every message.
  auto noted = refusals_.note(label, std::move(line), clock.steady_now());
  // The line is passed as an argument, not as the format string, so braces in it are not read as
  // placeholders.
  for (auto const& l : noted.lines) spdlog::warn("{}", l);
  // The count is written when its minute is over, also when the page has fallen silent by then.
  if (noted.flush_at) {
    // The task gets a weak reference, so a pending count does not delay the core's end.
    runtime::spawn(runtime, "flush_refused_page_messages", flush_later(weak_from_this(), *noted.flush_at));
  }
}

// Run by flush_later once the wait is over; the time is read anew rather than taken from the
// planned moment.
void AppCore::flush_refusals() {
  for (auto const& l : refusals_.flush(clock.steady_now())) spdlog::warn("{}", l);
}

void AppCore::handle_invoke(platform::PageContext const& from, nlohmann::json const& message, Responder responder) {
  auto command = string_member(message, "cmd");
  // Missing arguments become an empty object, while those given are passed on whatever their JSON
  // type.
  auto args = message.contains("args") ? message["args"] : nlohmann::json::object();

  if (is_builtin_command(command)) {
    auto key = builtin_command_key(command);
    // Checks the normalised key, while the message names the command as the page spelled it.
    if (!context.authority.allows(key, from.label, from.label, {from.local, from.url})) {
      return responder.reject(fmt::format("Command {} not allowed for window `{}`", command, from.label));
    }
    // Cuts the 7 characters of "plugin:", which builtin_command_key puts in front of every key:
    // "plugin:window|close" gives "window|close". The view points into `key`, which must outlive
    // its use.
    auto const name = std::string_view(key).substr(7);
    // A dialog answers when the user does; the loop goes on meanwhile.
    if (is_builtin_dialog(name)) return open_builtin_dialog(*this, from, name, args, std::move(responder));
    auto answer = run_builtin(*this, from, name, args);
    return answer ? responder.resolve(*answer) : responder.reject(answer.error().message);
  }

  InvokeRequest request{command, std::move(args), responder, handle(), from};
  bool handled = false;
  try {
    // An unset handler counts as not handled. Once the handler returns true nothing is answered
    // here, so the reply is its duty, through the responder in the request.
    handled = invoke_handler && invoke_handler(request);
  } catch (std::exception const& e) {
    spdlog::error("[Main] command {} failed: {}", command, e.what());
    // Rejecting here gives the page an answer to its call, which would otherwise stay open after
    // the exception.
    return request.responder.reject(fmt::format("command {} failed: {}", command, e.what()));
  }
  if (!handled) request.responder.reject(fmt::format("Command {} not found", command));
}

}  // namespace norvel::shell::detail
