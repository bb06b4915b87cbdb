// The program's log: its folder, the daily file named by UTC date, the non-blocking writer, the line layout and filter.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>

namespace norvel::logging {

namespace detail {
class NonBlockingWriter;
}

// Lines that may wait for the disk before new ones are dropped.
inline constexpr std::size_t kLogQueueCapacity = 128'000;

// Daily files whose day is older than this are removed when the log is set up.
inline constexpr std::chrono::days kLogKeepDays{14};

// The folder the log belongs in: Documents, else the profile folder, else ".", joined with
// "NorvelDesktop" and "logs". Never fails and creates nothing.
std::filesystem::path app_log_dir();

// Keeps the log's worker running. Destroying it writes what is queued and ends the worker;
// lines logged after that are dropped. The program keeps it for its whole life.
class LogGuard {
 public:
  LogGuard() = default;
  explicit LogGuard(std::shared_ptr<detail::NonBlockingWriter> writer);
  LogGuard(LogGuard&&) noexcept;
  LogGuard& operator=(LogGuard&&) noexcept;
  ~LogGuard();

 private:
  std::shared_ptr<detail::NonBlockingWriter> writer_;
};

// Sets the log up and installs it as spdlog's default logger, through which everything logs.
// Writes the folder to standard output; problems with the folder or the file go to standard
// error, falling back to "norvel-desktop-logs" in the temporary folder. When no file can be
// opened at all the program runs without a file log. Daily files older than kLogKeepDays in the
// folder in use are removed. The level comes from SPDLOG_LEVEL (one
// level name such as "debug"); unset or invalid means "info".
LogGuard init_logging();

}  // namespace norvel::logging
