/*
 * Carries out the plugin's commands: it reads the signed-in user's configurations, starts,
 * restarts and stops their pollers, and reports the counts. The user is looked up afresh rather
 * than remembered between commands. The MonitorManager is made by the first start that finds a
 * base URL and is used under monitor_manager.mutex, which keeps starts and stops apart. A changed
 * configuration is saved first; then the pollers are stopped and the enabled ones started anew
 * from the file.
 */
#include "plugins/file_monitor/plugin.hpp"

#include "common/user_manager.hpp"
#include "plugins/detail/blocking.hpp"
#include "plugins/file_monitor/config_store.hpp"

#include <algorithm>
#include <stdexcept>

namespace norvel::plugins {

// Boost.System's result calls this, found through the error type's namespace, when value() is
// asked of a result that holds an error.
void throw_exception_from_error(PluginError const& e, boost::source_location const&) {
  throw std::runtime_error(e.message);
}

// The status is written as its name; a value not listed here would leave j as it was.
void to_json(common::OrderedJson& j, PluginStatus status) {
  switch (status) {
    case PluginStatus::Stopped:
      j = "Stopped";
      return;
    case PluginStatus::Running:
      j = "Running";
      return;
    case PluginStatus::Error:
      j = "Error";
      return;
  }
}

void to_json(common::OrderedJson& j, MonitorStatus const& v) {
  j = common::OrderedJson::object();
  j["total_configs"] = v.total_configs;
  j["enabled_configs"] = v.enabled_configs;
  j["active_monitors"] = v.active_monitors;
  j["is_monitoring"] = v.is_monitoring;
}

void to_json(common::OrderedJson& j, PluginInfo const& v) {
  j = common::OrderedJson::object();
  j["name"] = v.name;
  j["display_name"] = v.display_name;
  j["description"] = v.description;
  j["version"] = v.version;
  j["status"] = common::OrderedJson(v.status);
}

FileMonitorPlugin::FileMonitorPlugin(MonitorEnvironment env_in) : env(std::move(env_in)) {}

PluginInfo FileMonitorPlugin::info() const {
  return {name, display_name, description, version, status};
}

boost::asio::awaitable<PluginResult<std::string>> FileMonitorPlugin::plugin_user_id() {
  auto user = co_await common::get_current_user_record();
  if (!user) co_return error("用户未登录");
  co_return user->user_id;
}

boost::asio::awaitable<PluginResult<std::vector<common::MonitorConfig>>>
FileMonitorPlugin::list_configs() {
  auto user_id = co_await plugin_user_id();
  if (!user_id) co_return user_id.error();
  auto configs =
      co_await detail::run_blocking(env.runtime, [&] { return load_config_file(*user_id); });
  if (!configs) co_return error(configs.error().message);
  co_return std::move(*configs);
}

// Configurations are counted from the file and pollers from the manager, so the figures can
// differ: of 5 configurations with 3 enabled, active_monitors is 2 when one of them could not be
// started. Before the first start there is no manager to ask.
boost::asio::awaitable<PluginResult<MonitorStatus>> FileMonitorPlugin::get_status() {
  auto configs = co_await list_configs();
  if (!configs) co_return configs.error();
  MonitorStatus status;
  status.total_configs = configs->size();
  status.enabled_configs = static_cast<uint64_t>(std::count_if(
      configs->begin(), configs->end(), [](common::MonitorConfig const& c) { return c.enabled; }));
  {
    auto slot_guard = co_await monitor_manager.mutex.lock();
    if (monitor_manager.manager)
      status.active_monitors = co_await monitor_manager.manager->count_active_monitors();
  }
  status.is_monitoring = status.active_monitors != 0;
  co_return status;
}

// The caller holds monitor_manager.mutex. The base URL is checked only while there is no manager;
// a failure leaves the slot empty, so a later start tries again. The slot keeps ownership of the
// returned pointer.
PluginResult<MonitorManager*> FileMonitorPlugin::ensure_manager() {
  if (!monitor_manager.manager) {
    auto base = plugins_api_base_url(env);
    if (!base) return error(base.error().message);
    monitor_manager.manager = std::make_unique<MonitorManager>(env);
  }
  return monitor_manager.manager.get();
}

boost::asio::awaitable<bool> FileMonitorPlugin::still_signed_in(std::string const& user_id) {
  auto user = co_await common::get_current_user_record();
  co_return user && user->user_id == user_id;
}

boost::asio::awaitable<PluginResult<MonitorStatus>>
FileMonitorPlugin::auto_start_enabled_monitors() {
  bool const logged_in = co_await common::is_logged_in();
  if (!logged_in) {
    env.console->out("[FileMonitor] 用户未登录，跳过自动启动监控");
    co_return co_await get_status();
  }
  env.console->out("[FileMonitor] 用户已登录，自动启动所有已启用的监控");
  auto owner = co_await plugin_user_id();
  if (!owner) co_return owner.error();
  auto configs =
      co_await detail::run_blocking(env.runtime, [&] { return load_config_file(*owner); });
  if (!configs) co_return error(configs.error().message);
  std::vector<common::MonitorConfig> enabled;
  std::copy_if(configs->begin(), configs->end(), std::back_inserter(enabled),
               [](common::MonitorConfig const& c) { return c.enabled; });
  if (enabled.empty()) {
    env.console->out("[FileMonitor] 没有已启用的配置需要启动");
    co_return co_await get_status();
  }
  auto slot_guard = co_await monitor_manager.mutex.lock();
  // The user may have changed while the file was read. The check is made under the lock because
  // stop_all_file_monitors takes the same one: if it comes later, it waits and then stops what was
  // started here.
  if (!co_await still_signed_in(*owner)) co_return error("用户未登录");
  auto manager = ensure_manager();
  if (!manager) co_return manager.error();
  auto const started = co_await (*manager)->start_all_monitors(std::move(enabled), *owner);
  co_return MonitorStatus{0, started.started, started.active, started.is_monitoring};
}

boost::asio::awaitable<PluginResult<common::MonitorConfig>> FileMonitorPlugin::apply_monitor_update(
    std::string id, common::MonitorConfigFields fields) {
  auto user_id = co_await plugin_user_id();
  if (!user_id) co_return user_id.error();
  auto updated = co_await detail::run_blocking(
      env.runtime, [&] { return update_config(*user_id, id, std::move(fields), *env.clock); });
  if (!updated) co_return error(updated.error().message);
  // The change is already on disk at this point, so an error from the restart does not undo it.
  auto restarted = co_await restart_enabled_monitors();
  if (!restarted) co_return restarted.error();
  co_return std::move(*updated);
}

// The pollers are stopped first because start_monitor leaves a running one alone, and it would go
// on with its old copy of the configuration.
boost::asio::awaitable<PluginResult<MonitorStatus>> FileMonitorPlugin::restart_enabled_monitors() {
  env.console->out("[FileMonitor] 配置已更新，重启所有已启用的监控");
  {
    // auto_start_enabled_monitors takes the same lock itself, so this guard has to be gone before
    // that call.
    auto slot_guard = co_await monitor_manager.mutex.lock();
    if (monitor_manager.manager) co_await monitor_manager.manager->stop_all_monitors();
  }
  co_return co_await auto_start_enabled_monitors();
}

// Takes the shared pointer by value, so the plugin stays alive while this coroutine is suspended.
// The manager is kept and serves the next start.
boost::asio::awaitable<void> stop_all_file_monitors(std::shared_ptr<SharedPlugin> shared) {
  FileMonitorPlugin& plugin = shared->plugin;
  auto slot_guard = co_await plugin.monitor_manager.mutex.lock();
  if (!plugin.monitor_manager.manager) co_return;
  plugin.env.console->out("[FileMonitor] 用户已退出或切换，停止所有监控");
  co_await plugin.monitor_manager.manager->stop_all_monitors();
}

std::shared_ptr<SharedPlugin> file_monitor_plugin() {
  // Never destroyed: pollers and commands still running at exit must not meet a dead instance.
  static auto* instance = new std::shared_ptr<SharedPlugin>(std::make_shared<SharedPlugin>());
  return *instance;
}

}  // namespace norvel::plugins
