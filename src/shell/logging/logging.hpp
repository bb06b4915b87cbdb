// The program's log: its folder, the daily file named by UTC date, the non-blocking writer, the line layout and filter.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace norvel::logging {

namespace detail {
class NonBlockingWriter;
}

// Lines, and bytes of lines, that may wait for the disk before new ones are dropped.
inline constexpr std::size_t kLogQueueCapacity = 128'000;
inline constexpr std::size_t kLogQueueBytes = 16 * 1024 * 1024;

// A day's file stops at this size, with one line that says so.
inline constexpr std::uint64_t kLogDayCapBytes = 100 * 1024 * 1024;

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
// level name such as "debug"); unset or invalid means "info". A message is written on one line,
// its control characters as escapes ("\n", "\x1b", ...), and cut at 4 KiB; lines
// of one kind beyond 50 in 10 s, or beyond 1 MiB of all kinds together in 10 s (each kind's
// first line excepted), are counted and summed up in one line per kind; the queue holds at
// most kLogQueueBytes and a day's file at most kLogDayCapBytes. However fast lines come, the
// file grows by at most about 2 MiB in 10 s.
LogGuard init_logging();

}  // namespace norvel::logging
