/*
 * Builds the program's log and hands back the guard that ends it. init_logging opens a daily file,
 * puts the writer, the sink and the logger on top of it in that order, and installs the logger
 * last. Until then its own messages go to the standard streams. The guard and the sink share one
 * writer, which is why the guard stops it explicitly instead of just letting go.
 */
#include "shell/logging/logging.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "common/debug_notation.hpp"
#include "common/fs_utils.hpp"
#include "common/result.hpp"
#include "platform/known_folders.hpp"
#include "shell/logging/detail/daily_file.hpp"
#include "shell/logging/detail/line_format.hpp"
#include "shell/logging/detail/non_blocking_writer.hpp"
#include "shell/logging/detail/queue_sink.hpp"

namespace norvel::logging {

namespace fs = std::filesystem;

namespace {

constexpr char kFilePrefix[] = "norvel-desktop.log";

void print(std::FILE* stream, std::string const& text) {
  std::fputs(text.c_str(), stream);
  std::fflush(stream);
}

std::string shown(fs::path const& p) { return common::debug_text(p.string()); }

}  // namespace

fs::path app_log_dir() {
  fs::path base;
  if (auto docs = platform::documents_dir())
    base = *docs;
  else if (auto profile = platform::profile_dir())
    base = *profile;
  else
    base = ".";
  return base / "NorvelDesktop" / "logs";
}

LogGuard::LogGuard(std::shared_ptr<detail::NonBlockingWriter> writer) : writer_(std::move(writer)) {}
// Moving leaves the source's pointer null, so its destructor does not stop the worker that now
// belongs to the new guard.
LogGuard::LogGuard(LogGuard&&) noexcept = default;
LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
  // Without this test a self-move would stop the running log.
  if (this != &other) {
    // The sink shares the writer, so dropping our reference alone would leave it running.
    if (writer_) writer_->stop();
    writer_ = std::move(other.writer_);
  }
  return *this;
}
LogGuard::~LogGuard() {
  if (writer_) writer_->stop();
}

LogGuard init_logging() {
  fs::path const folder = app_log_dir();
  std::error_code ec;
  // The log is the user's alone: the program's folders 0700 (an older one tightened), files 0600.
  auto made = common::create_private_dirs(folder);
  // The parent is handled only once the log folder succeeded, and `made` keeps whichever error
  // came, so one message serves both. A failure does not end the setup: whether the file opens
  // decides.
  if (made) made = common::create_private_dirs(folder.parent_path());
  if (!made) print(stderr, fmt::format("[Main] 创建日志目录失败: {} - {}\n", made.error().message, shown(folder)));
  print(stdout, fmt::format("[Main] 日志目录: {}\n", shown(folder)));

  // Read once, so that both attempts to open a file and the removal of old ones work from the same
  // moment.
  auto const now = std::chrono::system_clock::now();
  auto file = detail::DailyFile::open(folder, kFilePrefix, now, kLogDayCapBytes);
  if (!file) {
    fs::path const fallback = platform::temp_dir() / "norvel-desktop-logs";
    print(stderr, fmt::format("[Main] 日志 appender 初始化失败（{}），降级到 {}\n",
                              file.error().message, shown(fallback)));
    (void)common::create_private_dirs(fallback);
    // Replaces the first error, which has been printed by now; the message further down therefore
    // gives the reason the fallback failed.
    file = detail::DailyFile::open(fallback, kFilePrefix, now, kLogDayCapBytes);
    if (file) detail::remove_old_files(fallback, kFilePrefix, now, kLogKeepDays);
  } else {
    detail::remove_old_files(folder, kFilePrefix, now, kLogKeepDays);
  }

  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<detail::NonBlockingWriter> writer;
  if (file) {
    writer = std::make_shared<detail::NonBlockingWriter>(std::move(*file), kLogQueueCapacity,
                                                         detail::NonBlockingWriter::kDefaultLinger, kLogQueueBytes);
    auto sink = std::make_shared<detail::QueueSink>(writer);
    sink->set_formatter(detail::make_line_formatter());
    // Possible only now that make_shared owns the sink, and done after the formatter is set
    // because the worker may format summaries through it.
    sink->attach_to_writer();
    logger = std::make_shared<spdlog::logger>("norvel", std::move(sink));
  } else {
    print(stderr, fmt::format("[Main] 日志文件无法打开（{}），本次运行不写日志文件\n",
                              file.error().message));
    // A logger without sinks accepts calls and writes nothing, so callers need no special case;
    // `writer` stays null and the guard has nothing to stop.
    logger = std::make_shared<spdlog::logger>("norvel");
  }

  char const* filter = std::getenv("SPDLOG_LEVEL");
  logger->set_level(detail::filter_level(filter ? std::optional<std::string_view>(filter)
                                                : std::nullopt));
  // Comes after the level and the sink are in place, so no thread logs through a half-configured
  // logger.
  spdlog::set_default_logger(std::move(logger));
  // The caller has to keep the result: a discarded guard is destroyed at once and stops the
  // writer.
  return LogGuard(std::move(writer));
}

}  // namespace norvel::logging
