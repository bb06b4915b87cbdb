// The registry of running folder pollers and the polling that turns settled new files into batches.
#pragma once

#include "common/records/file_monitor.hpp"
#include "common/result.hpp"
#include "plugins/file_monitor/environment.hpp"
#include "plugins/file_monitor/executor.hpp"
#include "platform/opened_folder.hpp"
#include "runtime/async_mutex.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace norvel::plugins {

// The watched folder as a poller holds it. A link that takes the folder's place later is never
// followed; a configuration that named a link from the start follows it only to the folder it led
// to when the poller started.
struct WatchedFolder {
  std::filesystem::path path;
  std::optional<platform::FileIdentity> linked_to;
};

// Looks at what `path` names when a poller starts.
WatchedFolder watched_folder(std::filesystem::path const& path);

// Matching regular files of `folder`, one level deep (links in it followed); an error when the
// folder cannot be listed or is no longer the one watched. A file matches when "." + its
// lower-cased extension is in `extensions`.
Result<std::set<std::filesystem::path>> list_matching_files(
    WatchedFolder const& folder, std::set<std::string> const& extensions);
// The same for a folder looked at now.
Result<std::set<std::filesystem::path>> list_matching_files(
    std::filesystem::path const& folder, std::set<std::string> const& extensions);

struct PendingFile {
  std::filesystem::path path;
  runtime::Clock::SteadyTime last_change;  // when added, or when its size was last seen to change
  uint64_t size = 0;
};

// The state one poller shares between its registry entry and its polling task; the task keeps
// it alive after the entry is gone, until it sees `running` cleared.
struct PollerState {
  runtime::AsyncMutex known_mutex;
  std::set<std::filesystem::path> known_files;  // guarded by known_mutex
  runtime::AsyncMutex pending_mutex;
  std::vector<PendingFile> pending;  // guarded by pending_mutex; in order of arrival
  std::set<std::filesystem::path> pending_paths;  // guarded by pending_mutex; the paths of `pending`
  std::atomic<bool> running{false};
};

struct FileMonitor {
  common::MonitorConfig config;  // the copy the poller was started with
  std::string owner;             // the user whose configuration it is; only their token sends it
  std::shared_ptr<PollerState> state;
  std::shared_ptr<FlowExecutor> executor;
};

struct StartAllResult {
  uint64_t started = 0;
  uint64_t active = 0;
  bool is_monitoring = false;
};

// Pollers are keyed by configuration id, not by folder. Stopping clears a poller's running flag
// and never waits: its task ends by itself at the top of its next cycle.
class MonitorManager {
 public:
  explicit MonitorManager(MonitorEnvironment env);

  // The configuration's check text when it is not valid. A poller already running for that id
  // is left alone. A folder that cannot be read is reported on standard error and watched
  // anyway, so files that appear once it exists are sent.
  // `owner` is the signed-in user whose configuration it is: the poller's batches go out only
  // while that user is signed in, with their token.
  boost::asio::awaitable<Result<void>> start_monitor(common::MonitorConfig config, std::string owner);
  boost::asio::awaitable<void> stop_monitor(std::string id);
  boost::asio::awaitable<void> stop_all_monitors();
  // Starts every enabled configuration in order; a failed start goes to standard error and the
  // next one is tried.
  boost::asio::awaitable<StartAllResult> start_all_monitors(
      std::vector<common::MonitorConfig> configs, std::string owner);
  boost::asio::awaitable<uint64_t> count_active_monitors();

 private:
  MonitorEnvironment env_;
  std::shared_ptr<FlowExecutor> executor_;
  runtime::AsyncMutex registry_mutex_;
  std::vector<FileMonitor> monitors_;  // guarded by registry_mutex_; in order of start
};

}  // namespace norvel::plugins
