// The one file-monitor plugin instance that all its commands share, and its queries.
#pragma once

#include "common/json_writer.hpp"
#include "common/records/file_monitor.hpp"
#include "plugins/file_monitor/environment.hpp"
#include "plugins/file_monitor/monitor.hpp"
#include "runtime/async_mutex.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace norvel::plugins {

enum class PluginStatus { Stopped, Running, Error };

// Built only from both texts, so a PluginResult<std::string> never mistakes a text for an error.
struct PluginError {
  PluginError() = default;
  PluginError(std::string plugin_name, std::string text)
      : plugin(std::move(plugin_name)), message(std::move(text)) {}
  std::string plugin;
  std::string message;
};

// Found by argument-dependent lookup when value() is called on an error.
[[noreturn]] void throw_exception_from_error(PluginError const& e, boost::source_location const&);

template <class T>
using PluginResult = boost::system::result<T, PluginError>;

struct MonitorStatus {
  uint64_t total_configs = 0;
  uint64_t enabled_configs = 0;
  uint64_t active_monitors = 0;
  bool is_monitoring = false;

  bool operator==(MonitorStatus const&) const = default;
};

struct PluginInfo {
  std::string name;
  std::string display_name;
  std::string description;
  std::string version;
  PluginStatus status = PluginStatus::Stopped;
};

void to_json(common::OrderedJson& j, PluginStatus status);
void to_json(common::OrderedJson& j, MonitorStatus const& v);
void to_json(common::OrderedJson& j, PluginInfo const& v);

// Empty until a command first has to start a poller; once filled it keeps its manager for good.
struct ManagerSlot {
  runtime::AsyncMutex mutex;
  std::unique_ptr<MonitorManager> manager;  // guarded by mutex
};

// Every operation expects the caller to hold the plugin's lock (SharedPlugin::mutex) for the
// whole command. Lock order: plugin, then the manager slot, then the manager's registry.
class FileMonitorPlugin {
 public:
  explicit FileMonitorPlugin(MonitorEnvironment env = {});

  std::string const name = "file_monitor";
  std::string const display_name = "文件监控";
  std::string const description = "监控指定文件夹，自动处理新文件并调用Flow执行";
  std::string const version = "1.0.0";
  ManagerSlot monitor_manager;
  PluginStatus const status = PluginStatus::Stopped;
  MonitorEnvironment const env;

  PluginInfo info() const;

  // The signed-in user's id; "用户未登录" when nobody is signed in.
  boost::asio::awaitable<PluginResult<std::string>> plugin_user_id();
  boost::asio::awaitable<PluginResult<std::vector<common::MonitorConfig>>> list_configs();
  boost::asio::awaitable<PluginResult<MonitorStatus>> get_status();

  // Starts a poller for each enabled configuration of the signed-in user. After starts the
  // counts are those of the starts: total_configs 0, enabled_configs the successful starts.
  boost::asio::awaitable<PluginResult<MonitorStatus>> auto_start_enabled_monitors();
  // Stores the change, then stops every poller and starts the user's enabled ones again.
  boost::asio::awaitable<PluginResult<common::MonitorConfig>> apply_monitor_update(
      std::string id, common::MonitorConfigFields fields);
  boost::asio::awaitable<PluginResult<MonitorStatus>> restart_enabled_monitors();

  // With the slot's lock held: the manager, created when there is none yet and an API base URL
  // is configured.
  PluginResult<MonitorManager*> ensure_manager();
  // Whether `user_id` is still the signed-in user. Asked with the slot's lock held before a
  // poller starts, so a sign-out that stops every poller cannot be overtaken by a late start.
  boost::asio::awaitable<bool> still_signed_in(std::string const& user_id);

  PluginError error(std::string message) const { return {name, std::move(message)}; }
};

// The plugin and the lock that puts its commands in a row.
struct SharedPlugin {
  explicit SharedPlugin(MonitorEnvironment env = {}) : plugin(env) {}
  runtime::AsyncMutex mutex;
  FileMonitorPlugin plugin;  // guarded by mutex
};

// The process-wide instance, created on first use and kept until the process ends.
std::shared_ptr<SharedPlugin> file_monitor_plugin();

// Stops every poller, whoever's configuration it runs: for a sign-out, a forced logout and a
// change of user. Takes the manager slot and the registry but not the plugin's lock, so it never
// waits behind a plugin command.
boost::asio::awaitable<void> stop_all_file_monitors(std::shared_ptr<SharedPlugin> shared);

}  // namespace norvel::plugins
