/*
 * Serves the page's file-monitoring requests by running each one against a shared plugin object
 * while holding that object's lock. Listing, status, updating and auto-start are delegated to the
 * plugin itself. Creating, toggling and deleting combine a write to the configuration store, made
 * through run_blocking, with starting or stopping a poller under the monitor manager's own lock.
 * That second lock nests inside the plugin lock and covers just the poller steps.
 */
#include "plugins/commands.hpp"

#include "plugins/detail/blocking.hpp"
#include "plugins/file_monitor/config_store.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace norvel::plugins {

namespace {

// Reduces the plugin's error to its message, the one part the page receives. `r` is taken by value
// so that the message or the value can be moved out.
template <class T>
Result<T> as_result(PluginResult<T> r) {
  if (!r) return fail(std::move(r.error().message));
  return std::move(*r);
}

}  // namespace

// The shared_ptr comes by value so that the coroutine frame owns a share: the plugin and its mutex
// outlive every suspension, even if the caller drops its own pointer meanwhile.
boost::asio::awaitable<Result<std::vector<common::MonitorConfig>>> list_monitor_configs(
    std::shared_ptr<SharedPlugin> shared) {
  auto guard = co_await shared->mutex.lock();
  co_return as_result(co_await shared->plugin.list_configs());
}

boost::asio::awaitable<Result<MonitorStatus>> get_monitor_status(
    std::shared_ptr<SharedPlugin> shared) {
  auto guard = co_await shared->mutex.lock();
  co_return as_result(co_await shared->plugin.get_status());
}

// The lock is the one thing awaited here; info() answers a plain value, so there is no error to
// convert.
boost::asio::awaitable<PluginInfo> get_plugin_info(std::shared_ptr<SharedPlugin> shared) {
  auto guard = co_await shared->mutex.lock();
  co_return shared->plugin.info();
}

boost::asio::awaitable<Result<common::MonitorConfig>> create_monitor_config(
    std::shared_ptr<SharedPlugin> shared, common::CreateMonitorConfigRequest request) {
  auto guard = co_await shared->mutex.lock();
  FileMonitorPlugin& plugin = shared->plugin;
  auto user_id = co_await plugin.plugin_user_id();
  if (!user_id) co_return fail(user_id.error().message);
  // Capturing by reference works because this frame stays suspended until the job ends. The job
  // moves from `request`, which must not be read afterwards.
  auto created = co_await detail::run_blocking(plugin.env.runtime, [&] {
    return create_config(*user_id, std::move(request), *plugin.env.clock);
  });
  if (!created) co_return created.error();
  // A disabled configuration is finished once stored: neither the slot lock nor the manager is
  // touched.
  if (created->enabled) {
    plugin.env.console->out(
        fmt::format("[FileMonitor] 新增配置已启用，立即启动监控: {}", created->id));
    // Taken after the plugin lock, as in delete_monitor_config and toggle_config_enabled. Code
    // that took the two in reverse order could deadlock with these commands. It is held across the
    // sign-in check, ensure_manager and the start, so they form one step for others using this
    // lock.
    auto slot_guard = co_await plugin.monitor_manager.mutex.lock();
    // Signed out meanwhile: the record stays and starts at the owner's next sign-in.
    if (!co_await plugin.still_signed_in(*user_id)) co_return std::move(*created);
    auto manager = plugin.ensure_manager();
    if (!manager) co_return fail(manager.error().message);
    auto started = co_await (*manager)->start_monitor(*created, *user_id);
    if (!started) co_return started.error();
  }
  co_return std::move(*created);
}

boost::asio::awaitable<Result<common::MonitorConfig>> update_monitor_config(
    std::shared_ptr<SharedPlugin> shared, std::string id,
    common::UpdateMonitorConfigRequest request) {
  auto guard = co_await shared->mutex.lock();
  common::MonitorConfigFields fields = std::move(request);
  co_return as_result(
      co_await shared->plugin.apply_monitor_update(std::move(id), std::move(fields)));
}

boost::asio::awaitable<Result<void>> delete_monitor_config(std::shared_ptr<SharedPlugin> shared,
                                                           std::string id) {
  auto guard = co_await shared->mutex.lock();
  FileMonitorPlugin& plugin = shared->plugin;
  {
    // Stopping precedes the user lookup, so the poller also ends when that lookup fails. An empty
    // manager pointer means there is nothing to stop.
    auto slot_guard = co_await plugin.monitor_manager.mutex.lock();
    if (plugin.monitor_manager.manager) co_await plugin.monitor_manager.manager->stop_monitor(id);
  }
  auto user_id = co_await plugin.plugin_user_id();
  if (!user_id) co_return fail(user_id.error().message);
  // The slot lock is already released here; the plugin lock still covers the file's load, change
  // and save.
  co_return co_await detail::run_blocking(plugin.env.runtime,
                                          [&] { return delete_config(*user_id, id); });
}

boost::asio::awaitable<Result<MonitorStatus>> toggle_config_enabled(
    std::shared_ptr<SharedPlugin> shared, std::string id, bool enabled) {
  auto guard = co_await shared->mutex.lock();
  FileMonitorPlugin& plugin = shared->plugin;
  auto user_id = co_await plugin.plugin_user_id();
  if (!user_id) co_return fail(user_id.error().message);
  auto configs =
      co_await detail::run_blocking(plugin.env.runtime, [&] { return load_config_file(*user_id); });
  if (!configs) co_return configs.error();
  // The caller sends just an id and a flag, while toggle_config replaces a record whole, so the
  // other fields have to be read from the file first.
  auto stored = std::find_if(configs->begin(), configs->end(),
                             [&](common::MonitorConfig const& c) { return c.id == id; });
  if (stored == configs->end()) co_return fail("配置不存在: {}", id);
  // One copy serves both the file and the poller, so the two see the same settings.
  common::MonitorConfig changed = *stored;
  changed.enabled = enabled;
  auto saved = co_await detail::run_blocking(plugin.env.runtime,
                                             [&] { return toggle_config(*user_id, id, changed); });
  if (!saved) co_return saved.error();
  {
    auto slot_guard = co_await plugin.monitor_manager.mutex.lock();
    // When enabling finds the owner signed out, control goes to the branch below: the file keeps
    // enabled = true, but an existing manager is told to stop that id.
    if (enabled && co_await plugin.still_signed_in(*user_id)) {
      auto manager = plugin.ensure_manager();
      if (!manager) co_return fail(manager.error().message);
      auto started = co_await (*manager)->start_monitor(changed, *user_id);
      if (!started) co_return started.error();
    } else if (plugin.monitor_manager.manager) {
      co_await plugin.monitor_manager.manager->stop_monitor(id);
    }
  }
  // Asked for after the start or stop above and outside the slot lock, so the answer follows the
  // change just made.
  co_return as_result(co_await plugin.get_status());
}

boost::asio::awaitable<Result<MonitorStatus>> auto_start_monitors_if_logged_in(
    std::shared_ptr<SharedPlugin> shared) {
  auto guard = co_await shared->mutex.lock();
  co_return as_result(co_await shared->plugin.auto_start_enabled_monitors());
}

// A plain function rather than a coroutine: the process-wide plugin is looked up at the call,
// while the forwarded coroutine runs when awaited. The overloads below work alike and move their
// arguments into the inner coroutine's frame, so nothing refers back to the finished call.
boost::asio::awaitable<Result<std::vector<common::MonitorConfig>>> list_monitor_configs() {
  return list_monitor_configs(file_monitor_plugin());
}
boost::asio::awaitable<Result<MonitorStatus>> get_monitor_status() {
  return get_monitor_status(file_monitor_plugin());
}
boost::asio::awaitable<PluginInfo> get_plugin_info() {
  return get_plugin_info(file_monitor_plugin());
}
boost::asio::awaitable<Result<common::MonitorConfig>> create_monitor_config(
    common::CreateMonitorConfigRequest request) {
  return create_monitor_config(file_monitor_plugin(), std::move(request));
}
boost::asio::awaitable<Result<common::MonitorConfig>> update_monitor_config(
    std::string id, common::UpdateMonitorConfigRequest request) {
  return update_monitor_config(file_monitor_plugin(), std::move(id), std::move(request));
}
boost::asio::awaitable<Result<void>> delete_monitor_config(std::string id) {
  return delete_monitor_config(file_monitor_plugin(), std::move(id));
}
boost::asio::awaitable<Result<MonitorStatus>> toggle_config_enabled(std::string id, bool enabled) {
  return toggle_config_enabled(file_monitor_plugin(), std::move(id), enabled);
}
boost::asio::awaitable<Result<MonitorStatus>> auto_start_monitors_if_logged_in() {
  return auto_start_monitors_if_logged_in(file_monitor_plugin());
}

}  // namespace norvel::plugins
