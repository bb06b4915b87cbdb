// What the file monitor takes from outside: its durations, clock, console and runtime.
#pragma once

#include "common/config.hpp"
#include "plugins/file_monitor/console.hpp"
#include "runtime/clock.hpp"

#include <chrono>
#include <functional>

namespace norvel::runtime {
class Runtime;
}

namespace norvel::plugins {

struct FileMonitorTiming {
  // Pause between two listings of a watched folder.
  runtime::Clock::Duration poll_pause = std::chrono::seconds(2);
  // How long every pending file must have kept its size before a batch goes out.
  runtime::Clock::Duration settle = std::chrono::seconds(2);
  // Limit of one flow-run request, from connecting to the last byte of the answer.
  std::chrono::milliseconds flow_run_timeout = std::chrono::seconds(120);
};

struct MonitorEnvironment {
  runtime::Clock* clock = &runtime::system_clock();
  Console* console = &standard_console();
  FileMonitorTiming timing;
  // The application configuration, read anew wherever the API base URL is needed.
  std::function<common::AppConfig()> load_config = common::load_app_config;
  // Where pollers run and blocking work goes; null means the runtime of the calling task.
  runtime::Runtime* runtime = nullptr;
};

}  // namespace norvel::plugins
