// Starting a registered server (process, client, handshake, tool listing) and stopping it, with
// the status file that records each outcome and the collector of the server's error output.
#pragma once

#include "common/result.hpp"
#include "mcp/manager.hpp"
#include "platform/child_process.hpp"

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace norvel::mcp {

// The latest lines of one run's error output, oldest first.
class StderrTail {
 public:
  static constexpr std::size_t max_lines = 30;
  void push(std::string line);
  // The lines joined with "\n"; nothing when there are none.
  std::optional<std::string> joined() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

std::optional<std::string> read_stderr_tail(StderrTail const& tail);

struct StderrLimits {
  std::size_t max_line = std::size_t{16} << 10;
  // stderr.log is moved to stderr.log.1 (replacing an older one) before it would grow past this.
  std::uint64_t max_log_bytes = std::uint64_t{4} << 20;
};

// Appends every line to stderr.log (when a path is given and it opens) and to the tail, until
// the stream ends or fails. A line that is not UTF-8 is kept with its ill-formed sequences
// replaced by U+FFFD; a line longer than the limit keeps its beginning, and the rest is dropped
// with a log line saying so.
boost::asio::awaitable<void> collect_stderr(std::unique_ptr<platform::AsyncPipeReader> stream, std::string name,
                                            std::shared_ptr<StderrTail> tail,
                                            std::optional<std::filesystem::path> log_path, StderrLimits limits = {});

// Writes runtime/status.json; nothing without a folder, a warning when the write fails.
void write_runtime_status(std::optional<std::filesystem::path> const& server_dir, std::string phase, bool ok,
                          std::optional<std::uint32_t> pid, std::vector<std::string> tools,
                          std::optional<std::string> error, std::optional<std::string> stderr_tail);

// Who asked for a start: an automatic one (the start-up restore, a restart of the supervision)
// whose server dies during it leaves the entry due for a restart.
enum class StartKind { requested, automatic };

// Called with the manager's lock, which it gives up while it waits for another start of the same
// server and for the handshake and tool listing, and holds again when it returns. A running
// server succeeds at once. The entry turns Running only once the handshake and the tool listing
// have succeeded; until then it keeps its earlier state. A failure at any step ends the process
// tree before it is reported, and leaves the entry in Error, without process or client, with
// `last_error` set to the returned text. An entry stopped or removed during the handshake is left
// as that left it.
boost::asio::awaitable<Result<void>> start_mcp(LockedManager& manager, std::string name,
                                               StartKind kind = StartKind::requested);
// The caller holds the manager's lock. A start under way is ended with its process tree. A server
// that is not running keeps its state; a process left in its entry is ended.
boost::asio::awaitable<Result<void>> stop_mcp(McpManager& manager, std::string name);

// Ends every server's process before the program exits: running servers become Stopped and lose
// their client and tools. No status file is written, so the next launch still reads the outcome
// of each server's last start. The caller holds the manager's lock. Gives the number of
// processes ended.
std::size_t end_server_processes(McpManager& manager);

}  // namespace norvel::mcp
