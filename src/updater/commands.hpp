// The updater page's commands; failures are plain texts, for the shell's dispatcher to register.
#pragma once

#include "common/json_writer.hpp"
#include "common/result.hpp"
#include "updater/records.hpp"
#include "updater/updater.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>

namespace norvel::updater {

// The page's download channel; a message that cannot be delivered is dropped.
using DownloadEventSink = std::function<Result<void>(common::OrderedJson const& message)>;

// {"mode": <check result>, "download": <status>}; never fails.
UpdaterSnapshot updater_get_status(UpdaterApp const& app);

// Skips the offered version and closes the window; "强制升级模式下无法跳过" for a forced update.
Result<void> updater_dismiss_current(UpdaterApp const& app);

// Restarts the application; does not return in the program.
void updater_install_and_restart(UpdaterApp const& app);

// Closes the window (bringing "main" back after a forced result).
Result<void> updater_close(UpdaterApp const& app);

// A manual check, awaited to its end; never fails.
boost::asio::awaitable<void> updater_manual_check(UpdaterApp app);

// Downloads, verifies and installs the stashed update with its progress on `on_event`;
// "未找到待下载的更新（请重新检查）" when no update is stashed, else the failure's text.
boost::asio::awaitable<Result<void>> updater_download(UpdaterApp app, DownloadEventSink on_event);

}  // namespace norvel::updater
