// The file-monitor plugin's page commands. Each one answers its value or the plain error text
// that the page receives as a bare JSON string (Error::message); none uses AppError.
#pragma once

#include "common/records/file_monitor.hpp"
#include "common/result.hpp"
#include "plugins/file_monitor/plugin.hpp"
#include "plugins/flows.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

namespace norvel::plugins {

// All commands are asynchronous. Every command except fetch_available_flows holds the plugin's
// lock for its whole run, so they take effect one after another. The overloads without a plugin
// work on the process-wide instance; the others serve tests and callers with their own.

// The signed-in user's configurations in file order.
boost::asio::awaitable<Result<std::vector<common::MonitorConfig>>> list_monitor_configs(
    std::shared_ptr<SharedPlugin> plugin);
boost::asio::awaitable<Result<std::vector<common::MonitorConfig>>> list_monitor_configs();

boost::asio::awaitable<Result<MonitorStatus>> get_monitor_status(
    std::shared_ptr<SharedPlugin> plugin);
boost::asio::awaitable<Result<MonitorStatus>> get_monitor_status();

// Cannot fail.
boost::asio::awaitable<PluginInfo> get_plugin_info(std::shared_ptr<SharedPlugin> plugin);
boost::asio::awaitable<PluginInfo> get_plugin_info();

// Stores the request unchecked; an enabled one gets its poller at once (and only then is it
// checked). The reply is the stored record, or the failure text with the record kept stored.
boost::asio::awaitable<Result<common::MonitorConfig>> create_monitor_config(
    std::shared_ptr<SharedPlugin> plugin, common::CreateMonitorConfigRequest request);
boost::asio::awaitable<Result<common::MonitorConfig>> create_monitor_config(
    common::CreateMonitorConfigRequest request);

// Stores the change, then restarts monitoring as a whole: every poller stops and each enabled
// configuration of the user starts afresh.
boost::asio::awaitable<Result<common::MonitorConfig>> update_monitor_config(
    std::shared_ptr<SharedPlugin> plugin, std::string id,
    common::UpdateMonitorConfigRequest request);
boost::asio::awaitable<Result<common::MonitorConfig>> update_monitor_config(
    std::string id, common::UpdateMonitorConfigRequest request);

// Stops the poller of that id first, so it stays stopped even when the deletion fails.
boost::asio::awaitable<Result<void>> delete_monitor_config(std::shared_ptr<SharedPlugin> plugin,
                                                           std::string id);
boost::asio::awaitable<Result<void>> delete_monitor_config(std::string id);

// Stores `enabled` (updated_at untouched), starts or stops the poller, and answers the counts.
boost::asio::awaitable<Result<MonitorStatus>> toggle_config_enabled(
    std::shared_ptr<SharedPlugin> plugin, std::string id, bool enabled);
boost::asio::awaitable<Result<MonitorStatus>> toggle_config_enabled(std::string id, bool enabled);

// Called by the main page after each sign-in.
boost::asio::awaitable<Result<MonitorStatus>> auto_start_monitors_if_logged_in(
    std::shared_ptr<SharedPlugin> plugin);
boost::asio::awaitable<Result<MonitorStatus>> auto_start_monitors_if_logged_in();

}  // namespace norvel::plugins
