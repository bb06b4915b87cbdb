// The file-monitor plugin's commands; their failures are plain texts.
#include "app/command_table.hpp"

#include "plugins/commands.hpp"

namespace norvel::app {
namespace {

using shell::CallArgs;
using shell::Outcome;

// Takes the result by value so that the held T can be moved into the JSON; callers with a named
// result pass it through std::move. T must convert to OrderedJson. Of an error only the message
// survives.
template <class T>
Outcome answer(Result<T> r) {
  if (!r) return Outcome::text_error(r.error().message);
  return Outcome::success(common::OrderedJson(std::move(*r)));
}

// Chosen over the template for Result<void>, which holds no value to move out, so success carries
// no payload.
Outcome answer(Result<void> const& r) {
  return r ? Outcome::success() : Outcome::text_error(r.error().message);
}

// The plugin's info is no Result, so there is no error branch and answer() is not used.
boost::asio::awaitable<Outcome> get_plugin_info(CallArgs) {
  auto info = co_await plugins::get_plugin_info();
  co_return Outcome::success(common::OrderedJson(info));
}

boost::asio::awaitable<Outcome> list_monitor_configs(CallArgs) {
  auto configs = co_await plugins::list_monitor_configs();
  co_return answer(std::move(configs));
}

// CallArgs comes by value, as in the other bodies here, so the coroutine's frame owns it across
// the suspension; a reference could dangle once the caller has returned.
boost::asio::awaitable<Outcome> create_monitor_config(CallArgs args) {
  auto request = args.get<common::CreateMonitorConfigRequest>(0);
  auto stored = co_await plugins::create_monitor_config(std::move(request));
  co_return answer(std::move(stored));
}

// Arguments are read by position: the id at 0, the new settings at 1. Both are moved into the
// plugin call and must not be read after it.
boost::asio::awaitable<Outcome> update_monitor_config(CallArgs args) {
  auto id = args.get<std::string>(0);
  auto request = args.get<common::UpdateMonitorConfigRequest>(1);
  auto stored = co_await plugins::update_monitor_config(std::move(id), std::move(request));
  co_return answer(std::move(stored));
}

boost::asio::awaitable<Outcome> delete_monitor_config(CallArgs args) {
  auto id = args.get<std::string>(0);
  auto deleted = co_await plugins::delete_monitor_config(std::move(id));
  // A Result<void>, passed without a move: the page learns only that the deletion succeeded, or
  // the error's text.
  co_return answer(deleted);
}

// Answers with the status the plugin returns after the switch, so the page need not ask for it
// separately.
boost::asio::awaitable<Outcome> toggle_config_enabled(CallArgs args) {
  auto id = args.get<std::string>(0);
  bool const enabled = args.get<bool>(1);
  auto status = co_await plugins::toggle_config_enabled(std::move(id), enabled);
  co_return answer(std::move(status));
}

boost::asio::awaitable<Outcome> get_monitor_status(CallArgs) {
  auto status = co_await plugins::get_monitor_status();
  co_return answer(std::move(status));
}

// No login test is made here; the plugin call applies the condition, and its status or error is
// passed on.
boost::asio::awaitable<Outcome> auto_start_monitors_if_logged_in(CallArgs) {
  auto status = co_await plugins::auto_start_monitors_if_logged_in();
  co_return answer(std::move(status));
}

boost::asio::awaitable<Outcome> fetch_available_flows(CallArgs) {
  auto flows = co_await plugins::fetch_available_flows();
  co_return answer(std::move(flows));
}

}  // namespace

// The strings are the keys the bodies are stored under, so a function here can be renamed freely
// while its string must stay as callers send it.
void add_plugin_bodies(Bodies& bodies) {
  bodies.async.emplace("get_plugin_info", get_plugin_info);
  bodies.async.emplace("list_monitor_configs", list_monitor_configs);
  bodies.async.emplace("create_monitor_config", create_monitor_config);
  bodies.async.emplace("update_monitor_config", update_monitor_config);
  bodies.async.emplace("delete_monitor_config", delete_monitor_config);
  bodies.async.emplace("toggle_config_enabled", toggle_config_enabled);
  bodies.async.emplace("get_monitor_status", get_monitor_status);
  bodies.async.emplace("auto_start_monitors_if_logged_in", auto_start_monitors_if_logged_in);
  bodies.async.emplace("fetch_available_flows", fetch_available_flows);
}

}  // namespace norvel::app
