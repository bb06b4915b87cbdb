// What the MCP manager needs from the rest of the program and every duration it uses, wired at
// start-up and replaced in tests.
#pragma once

#include "common/result.hpp"
#include "runtime/clock.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::mcp {

struct McpTimings {
  // One call to a server, from when it was made to its reply: the wait for the server's lock, the
  // write of its line and the wait for the answer together. Each step of a start's handshake gets
  // one.
  std::chrono::milliseconds request_limit{30'000};
  // Between two supervision passes; the first runs at once.
  std::chrono::milliseconds watchdog_period{30'000};
  // From a successful start or install to the instance publication.
  std::chrono::milliseconds sync_delay{1'500};
  // The tool listing that counts a server's tools for the server list.
  std::chrono::milliseconds tool_count_limit{2'000};
  // A whole package download, body included.
  std::chrono::milliseconds download_limit{300'000};
  std::uint64_t window_ready_seconds = 8;
  std::uint64_t remove_retry_delay_ms = 500;
  std::uint32_t remove_retries = 3;
  std::uint32_t max_restarts = 3;
  // A server that has run this long since its last start gets its restarts back.
  std::chrono::milliseconds healthy_run{600'000};
  // At most one progress event per this interval, and only for a higher percentage.
  std::chrono::milliseconds progress_interval{100};
  // The longest line read from a server's output and from its error output, and the size at which
  // stderr.log is moved aside.
  std::size_t stdout_line_cap = std::size_t{16} << 20;
  std::size_t stderr_line_cap = std::size_t{16} << 10;
  std::uint64_t stderr_log_cap = std::uint64_t{4} << 20;
  // The processes one server's tree may hold at once; a fork beyond fails in the server.
  std::uint32_t max_processes = 512;
};

// The application handle as the manager uses it: events to the pages and the MCP window.
class McpHost {
 public:
  virtual ~McpHost() = default;
  // Sends the event to every window; a failure to deliver is dropped.
  virtual void emit_to_all(std::string const& event, nlohmann::json const& payload) = 0;
  // Shows and focuses a live window of the label (false) or creates one (true).
  virtual Result<bool> open_or_focus_window(std::string const& label, std::string const& page,
                                            std::string const& title, double width, double height) = 0;
  // Returns when the event arrives or the limit passes; never fails.
  virtual boost::asio::awaitable<void> wait_for_window_ready(std::string event, std::uint64_t limit_seconds) = 0;
};

using DownloadProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;
// The package download into `file`, which it creates (it must not exist yet) and removes again on
// a failure, with the signed-in user's credential where it may go: the bytes written, or the
// downloader's failure text. With `same_origin_redirects_only` a redirect to another origin ends it.
using DownloadFn = std::function<boost::asio::awaitable<Result<std::uint64_t>>(
    std::string url, DownloadProgress progress, std::filesystem::path file, bool same_origin_redirects_only)>;
// Publishes the client's instances and skills; never fails to the caller.
using SyncInstancesFn = std::function<boost::asio::awaitable<void>()>;
// The executable that runs a bare launch command, or the resolver's error text.
using CommandResolver = std::function<Result<std::filesystem::path>(std::string_view command)>;
using ExePathSource = std::function<Result<std::filesystem::path>()>;
// Unpacks a downloaded package file into a server's folder.
using PackageExtractor = std::function<Result<void>(std::filesystem::path const& package, std::filesystem::path const& dir)>;
// The folders whose programs come before the system search path in a server's launch, in order.
using RuntimePathSource = std::function<std::vector<std::filesystem::path>()>;

struct McpServices {
  std::shared_ptr<McpHost> host;
  SyncInstancesFn sync_instances;
  DownloadFn download;
  CommandResolver resolve_command;
  ExePathSource current_exe;
  PackageExtractor extract_package;
  RuntimePathSource runtime_path_entries;
  runtime::Clock* clock = nullptr;
  McpTimings timings;
};

// Members left empty get their defaults: the shared downloader, the runtime manager's command
// resolution and runtime folders, the zip extraction, the platform's executable path and the
// system clock. Until the shell and the cloud
// link are wired, the host opens no window and delivers no event, and the publication only logs
// that it was skipped.
void set_mcp_services(McpServices services);
// A copy with every member set.
McpServices mcp_services();

// The clock and the timings alone, for the calls that need nothing else: cheaper than a copy of
// every service.
struct McpTiming {
  runtime::Clock* clock = nullptr;
  McpTimings timings;
};
McpTiming mcp_timing();

// The name of the development tree's project folder, searched for relative launch commands.
std::string_view dev_project_dir_name();

}  // namespace norvel::mcp
