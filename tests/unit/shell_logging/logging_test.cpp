/*
 * Tests the log from the text of one line up to the complete setup at program start. A logger
 * hands its lines to a queue sink, which pushes them to a writer; the writer's worker passes them
 * on to a line sink, either the daily file or a test sink that records or stalls. Lines show local
 * time, but files are named by the UTC date of each line's own stamp, so most tests use one fixed
 * instant that falls on different days in the two. The worker runs on its own, so a test has to
 * flush, stop the writer or drop the guard before it reads the result.
 */
#include "shell/logging/logging.hpp"

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

#include <ctime>
#include <fstream>
#include <future>
#include <sstream>

#include "shell/logging/detail/daily_file.hpp"
#include "shell/logging/detail/line_format.hpp"
#include "shell/logging/detail/non_blocking_writer.hpp"
#include "shell/logging/detail/queue_sink.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"
#include "test_sinks.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using norvel::test::ScopedEnv;
using SysTime = std::chrono::system_clock::time_point;
using norvel::logging::test::RecordingSink;
using norvel::logging::test::StalledSink;

namespace {

// 2025-03-01T23:30:00.042Z: already 2 March in a zone eight hours east of UTC.
SysTime const kLateEvening = SysTime(std::chrono::seconds(1740871800)) + 42ms;

// A file that is missing gives empty text rather than an error, so it shows up as a mismatch in
// the comparison.
std::string read_file(fs::path const& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sets the local time zone for one scope; the C library rereads TZ only through tzset().
class ZoneScope {
 public:
  explicit ZoneScope(char const* tz) {
    env_.emplace();
    env_->set("TZ", tz);
    ::tzset();
  }
  // The variable has to be put back before tzset() runs; in the other order the C library would
  // read the test's zone again and keep it for later tests.
  ~ZoneScope() {
    env_.reset();
    ::tzset();
  }

 private:
  // Optional so that the destructor can end it early: a plain member would be destroyed only after
  // the destructor's body, too late for tzset().
  std::optional<ScopedEnv> env_;
};

// Restores the logger that was the default before a test replaced it.
class KeepDefaultLogger {
 public:
  // Must be built before anything replaces the default logger, since it remembers whichever one is
  // set at that moment.
  KeepDefaultLogger() : previous_(spdlog::default_logger()) {}
  ~KeepDefaultLogger() { spdlog::set_default_logger(previous_); }

 private:
  std::shared_ptr<spdlog::logger> previous_;
};

// Passes a logger name and a source location as well; neither appears in the expected lines, so
// the formatter has to leave them out.
std::string format_line(spdlog::level::level_enum level, std::string_view text, SysTime when) {
  auto f = norvel::logging::detail::make_line_formatter();
  spdlog::details::log_msg msg(when, spdlog::source_loc{"file.cpp", 12, "fn"}, "norvel", level, text);
  // The buffer is not null-terminated, so the string is built from its size.
  spdlog::memory_buf_t out;
  f->format(msg, out);
  return std::string(out.data(), out.size());
}

TEST(LogLine, LocalTimeFiveWideLevelMessage) {
  // The sign in a POSIX zone is reversed: "CST-8" is eight hours ahead of UTC. 23:30 on 1 March
  // therefore becomes 07:30 on 2 March.
  ZoneScope zone("CST-8");
  // Level names are padded on the left to five characters, and critical is shown as ERROR too.
  struct Case {
    spdlog::level::level_enum level;
    char const* shown;
  } const cases[] = {
      {spdlog::level::trace, "TRACE"}, {spdlog::level::debug, "DEBUG"},
      {spdlog::level::info, " INFO"},  {spdlog::level::warn, " WARN"},
      {spdlog::level::err, "ERROR"},   {spdlog::level::critical, "ERROR"},
  };
  for (auto const& c : cases)
    EXPECT_EQ(format_line(c.level, "[Main] 启动 a=1", kLateEvening),
              std::string("2025-03-02 07:30:00.042 ") + c.shown + " [Main] 启动 a=1\n");
}

// Names are matched without regard to case. An unset variable, an unknown word and a list of
// directives such as "debug,norvel=trace" all give info; no part of the list is used.
TEST(LogFilter, FromTheEnvironmentElseInfo) {
  using spdlog::level::level_enum;
  struct Case {
    std::optional<std::string_view> value;
    level_enum level;
  } const cases[] = {
      {std::nullopt, spdlog::level::info}, {"", spdlog::level::info},
      {"debug", spdlog::level::debug},     {"DEBUG", spdlog::level::debug},
      {"warn", spdlog::level::warn},       {"trace", spdlog::level::trace},
      {"error", spdlog::level::err},       {"verbose", spdlog::level::info},
      {"debug,norvel=trace", spdlog::level::info},
  };
  for (auto const& c : cases)
    EXPECT_EQ(norvel::logging::detail::filter_level(c.value), c.level) << c.value.value_or("<unset>");
}

TEST(DailyFile, NamedByUtcDateAndAppended) {
  norvel::test::TempFolder folder;
  auto file = norvel::logging::detail::DailyFile::open(folder.path(), "norvel-desktop.log", kLateEvening,
                                                           norvel::logging::kLogDayCapBytes);
  ASSERT_TRUE(file.has_value()) << file.error().message;
  (*file)->write(kLateEvening, "one\n");
  (*file)->write(kLateEvening + 29min, "two\n");   // 23:59 UTC, still the same day
  (*file)->write(kLateEvening + 31min, "three\n"); // past midnight UTC: a new file
  // Closes the first file, so the second open stands for a new start of the program and the text
  // is on disk.
  file->reset();
  // Opened with a stamp of 1 March although a file for 2 March exists by now: the stamp picks the
  // file, not the newest name.
  auto again = norvel::logging::detail::DailyFile::open(folder.path(), "norvel-desktop.log", kLateEvening,
                                                           norvel::logging::kLogDayCapBytes);
  ASSERT_TRUE(again.has_value());
  (*again)->write(kLateEvening, "four\n");  // a second start the same day continues the file
  again->reset();

  EXPECT_EQ(read_file(folder.path() / "norvel-desktop.log.2025-03-01"), "one\ntwo\nfour\n");
  EXPECT_EQ(read_file(folder.path() / "norvel-desktop.log.2025-03-02"), "three\n");
}

TEST(DailyFile, FilesOfDaysMoreThanTheKeptNumberBeforeTodayAreRemoved) {
  norvel::test::TempFolder folder;
  // The flag says whether the file must still be there afterwards.
  std::vector<std::pair<std::string, bool>> files = {
      {"norvel-desktop.log.2025-03-01", true},   // today (UTC)
      {"norvel-desktop.log.2025-02-15", true},   // 14 days before
      {"norvel-desktop.log.2025-02-14", false},  // 15 days before
      {"norvel-desktop.log.2024-12-31", false},
      {"norvel-desktop.log.2025-02-30", true},   // not a day
      {"norvel-desktop.log.2025-1-01", true},
      {"norvel-desktop.log.old", true},
      {"other.log.2020-01-01", true},
      {"notes.txt", true},
  };
  for (auto const& [name, kept] : files) std::ofstream(folder.path() / name) << "x";
  fs::create_directory(folder.path() / "norvel-desktop.log.2020-01-01");  // a folder is not a log file

  // The two removed are 2025-02-14 and 2024-12-31. A name must be the log's own name followed by a
  // real date with two-digit month and day, so "2025-02-30" and "2025-1-01" are left alone however
  // old they look.
  EXPECT_EQ(norvel::logging::detail::remove_old_files(folder.path(), "norvel-desktop.log", kLateEvening,
                                                      norvel::logging::kLogKeepDays),
            2u);
  for (auto const& [name, kept] : files) EXPECT_EQ(fs::exists(folder.path() / name), kept) << name;
  EXPECT_TRUE(fs::is_directory(folder.path() / "norvel-desktop.log.2020-01-01"));
}

TEST(NonBlockingWriter, StalledSinkNeverBlocksACallerAndNewLinesAreDropped) {
  auto shared = std::make_shared<StalledSink::Shared>();
  auto writer = std::make_shared<norvel::logging::detail::NonBlockingWriter>(
      std::make_unique<StalledSink>(shared), norvel::logging::kLogQueueCapacity);
  // Every line of one kind: only the queue's own bound is at work here.
  auto sink = std::make_shared<norvel::logging::detail::QueueSink>(writer, norvel::logging::detail::QueueSink::unbounded());
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, ""));
  spdlog::logger logger("stalled", sink);

  logger.info("line 0");
  {
    std::unique_lock l(shared->m);
    ASSERT_TRUE(shared->cv.wait_for(l, 10s, [&] { return shared->entered; }));
  }
  // The worker is stuck in the sink with line 0. Everything else must return at once.
  constexpr int kMore = norvel::logging::kLogQueueCapacity + 500;
  // Logs from another thread, so that a call that blocks is noticed after 60 seconds instead of
  // hanging the test here.
  auto callers = std::async(std::launch::async, [&] {
    for (int i = 1; i <= kMore; ++i) logger.info("line {}", i);
  });
  bool returned = callers.wait_for(60s) == std::future_status::ready;
  {
    // The sink is released before the result is asserted. The future from std::async waits for its
    // thread when destroyed, so leaving the test with the sink still stalled could hang for good.
    std::lock_guard l(shared->m);
    shared->released = true;
  }
  shared->cv.notify_all();
  ASSERT_TRUE(returned) << "a logging call waited for the stalled sink";
  writer->stop();

  std::lock_guard l(shared->m);
  ASSERT_EQ(shared->lines.size(), norvel::logging::kLogQueueCapacity + 1);
  EXPECT_EQ(shared->lines.front(), "line 0");
  EXPECT_EQ(shared->lines[1], "line 1");
  EXPECT_EQ(shared->lines.back(), "line " + std::to_string(norvel::logging::kLogQueueCapacity))
      << "the oldest lines are kept, the newest dropped";
}

TEST(NonBlockingWriter, AQuietWorkerTakesTheFirstLineAtOnceThenGathersTheNextOnesIntoBatches) {
  using norvel::logging::detail::NonBlockingWriter;
  auto shared = std::make_shared<RecordingSink::Shared>();
  // So long that no line below can have been written by the worker's own timer.
  NonBlockingWriter writer(std::make_unique<RecordingSink>(shared), norvel::logging::kLogQueueCapacity, 1h);

  writer.push(SysTime{}, "line 0");
  ASSERT_TRUE(shared->wait_for_lines(1)) << "the first line after a quiet time waits for nothing";
  ASSERT_TRUE(writer.flush(20s));  // returns once the worker has gone back to lingering
  // Pushes one line less than a batch. The worker lingers for up to an hour, so these lines stay
  // queued until the next push completes the batch.
  for (std::size_t i = 1; i < NonBlockingWriter::kBatch; ++i) writer.push(SysTime{}, fmt::format("line {}", i));
  EXPECT_EQ(shared->count(), 1u) << "a line short of a batch woke the lingering worker";
  writer.push(SysTime{}, fmt::format("line {}", NonBlockingWriter::kBatch));
  ASSERT_TRUE(shared->wait_for_lines(NonBlockingWriter::kBatch + 1)) << "a full batch wakes the worker";
  writer.push(SysTime{}, "last");
  // Stopping must write the last line at once, without waiting for the rest of the hour.
  writer.stop();  // while the worker lingers

  std::lock_guard l(shared->m);
  ASSERT_EQ(shared->lines.size(), NonBlockingWriter::kBatch + 2);
  for (std::size_t i = 0; i <= NonBlockingWriter::kBatch; ++i) EXPECT_EQ(shared->lines[i], fmt::format("line {}", i));
  EXPECT_EQ(shared->lines.back(), "last");
  EXPECT_EQ(shared->handovers, 3u);
}

TEST(NonBlockingWriter, FlushReturnsOnceTheQueuedLinesAreInTheSinkAndGivesUpOnAStuckOne) {
  auto shared = std::make_shared<RecordingSink::Shared>();
  auto writer = std::make_shared<norvel::logging::detail::NonBlockingWriter>(
      std::make_unique<RecordingSink>(shared), norvel::logging::kLogQueueCapacity, 1h);
  auto sink = std::make_shared<norvel::logging::detail::QueueSink>(writer);
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, ""));
  spdlog::logger logger("flushed", sink);
  logger.info("first");
  // Once the first line is out, the worker lingers with its one-hour timer, so the next five lines
  // reach the sink in time only if the flush asks for them.
  ASSERT_TRUE(shared->wait_for_lines(1));
  for (int i = 0; i < 5; ++i) logger.info("queued {}", i);
  logger.flush();  // what a fatal exit does before it ends the process
  EXPECT_EQ(shared->count(), 6u);
  // Even a wait of zero succeeds when the queue is empty and the worker has nothing in hand.
  EXPECT_TRUE(writer->flush(0ms)) << "nothing is left to wait for";

  auto stalled = std::make_shared<StalledSink::Shared>();
  norvel::logging::detail::NonBlockingWriter stuck(std::make_unique<StalledSink>(stalled), 10);
  stuck.push(SysTime{}, "stuck");
  {
    std::unique_lock l(stalled->m);
    ASSERT_TRUE(stalled->cv.wait_for(l, 10s, [&] { return stalled->entered; }));
  }
  auto const asked = std::chrono::steady_clock::now();
  // The line is inside the sink and never finishes, so the flush gives up after its 50 ms and says
  // so. The 20 seconds below are only a wide margin for a slow machine.
  EXPECT_FALSE(stuck.flush(50ms));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s) << "a stuck sink held the flush";
  {
    // Lets the worker out of the sink before the writer goes out of scope at the end of the test.
    std::lock_guard l(stalled->m);
    stalled->released = true;
  }
  stalled->cv.notify_all();
}

TEST(DailyFile, LinesHandedOverTogetherGoToTheFileOfTheirDay) {
  norvel::test::TempFolder folder;
  auto file = norvel::logging::detail::DailyFile::open(folder.path(), "norvel-desktop.log", kLateEvening,
                                                           norvel::logging::kLogDayCapBytes);
  ASSERT_TRUE(file.has_value()) << file.error().message;
  // One batch that crosses midnight and comes back: 23:30, 23:59, 00:01, 00:02, 23:31. Each line
  // goes to its own day, and within a day the order of the batch is kept, so "five" follows "two".
  std::vector<norvel::logging::detail::LineSink::Line> const lines = {
      {kLateEvening, "one\n"},
      {kLateEvening + 29min, "two\n"},
      {kLateEvening + 31min, "three\n"},  // past midnight UTC
      {kLateEvening + 32min, "four\n"},
      {kLateEvening + 1min, "five\n"},  // a line stamped before the others still goes to its day
  };
  (*file)->write_lines(lines);
  file->reset();
  EXPECT_EQ(read_file(folder.path() / "norvel-desktop.log.2025-03-01"), "one\ntwo\nfive\n");
  EXPECT_EQ(read_file(folder.path() / "norvel-desktop.log.2025-03-02"), "three\nfour\n");
}

// Gives each test a home, a temporary folder, an environment and a time zone of its own, so
// init_logging() touches nothing of the user's. Members are destroyed in reverse order: zone and
// environment are restored first, then the folder goes, and the default logger comes back last.
class LogSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_ / ".config");
    fs::create_directories(tmp_);
    // Names the documents folder "Docs" instead of the usual "Documents", so the expected path is
    // reached only if this file is read.
    std::ofstream(home_ / ".config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n";
    // With XDG_CONFIG_HOME cleared, the configuration is looked up under the test's home.
    env_.set("HOME", home_.string()).clear("XDG_CONFIG_HOME").set("TMPDIR", tmp_.string());
    // A level set in the shell that runs the tests would otherwise change which lines are written.
    env_.clear("SPDLOG_LEVEL");
  }

  // Runs init_logging() and returns what it printed to standard output and error.
  std::pair<std::string, std::string> init(norvel::logging::LogGuard& guard) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The guard belongs to the caller, who decides when the log is closed. Both captures must
    // already be running, since the messages are printed during this call.
    guard = norvel::logging::init_logging();
    std::string out = ::testing::internal::GetCapturedStdout();
    return {out, ::testing::internal::GetCapturedStderr()};
  }

  fs::path log_dir() const { return home_ / "Docs" / "NorvelDesktop" / "logs"; }

  KeepDefaultLogger keep_;
  norvel::test::TempFolder folder_;
  // Built from folder_, which therefore has to be declared above it.
  fs::path home_ = folder_.path() / "home";
  fs::path tmp_ = folder_.path() / "tmp";
  ScopedEnv env_;
  ZoneScope zone_{"CST-8"};
};

TEST_F(LogSetup, WritesTheDailyFileInDocuments) {
  EXPECT_EQ(norvel::logging::app_log_dir(), log_dir());
  norvel::logging::LogGuard guard;
  auto [out, err] = init(guard);
  EXPECT_EQ(out, "[Main] 日志目录: \"" + log_dir().string() + "\"\n");
  EXPECT_EQ(err, "");

  // Logs with a fixed stamp instead of the current time, so the file's name and text are known.
  // The line goes to the file of 1 March 2025 although the log was opened today.
  spdlog::default_logger()->log(kLateEvening, spdlog::source_loc{}, spdlog::level::info, "[Main] hello");
  spdlog::debug("[Main] hidden at the default level");
  guard = norvel::logging::LogGuard();  // drains the queue

  EXPECT_EQ(read_file(log_dir() / "norvel-desktop.log.2025-03-01"),
            "2025-03-02 07:30:00.042  INFO [Main] hello\n");
}

TEST_F(LogSetup, TheLogIsPrivateAndOldDaysAreRemovedAtStart) {
  // A folder left by an older version with the umask's modes, and a log file far in the past.
  fs::create_directories(log_dir());
  // Mode 0755, readable by everyone. The start has to narrow a folder that already exists as well,
  // down to 0700 for this one and the log folder inside it.
  fs::permissions(log_dir().parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                                               fs::perms::group_exec | fs::perms::others_exec);
  std::ofstream(log_dir() / "norvel-desktop.log.2001-01-01") << "old\n";
  norvel::logging::LogGuard guard;
  init(guard);
  spdlog::info("[Main] written today");
  // Dropping the guard writes what is still queued, so the file is complete before the folder is
  // examined.
  guard = norvel::logging::LogGuard();

  EXPECT_FALSE(fs::exists(log_dir() / "norvel-desktop.log.2001-01-01"));
  auto private_bits = fs::perms::group_all | fs::perms::others_all;
  EXPECT_EQ(fs::status(log_dir()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(log_dir().parent_path()).permissions(), fs::perms::owner_all);
  std::size_t files = 0;
  for (auto const& e : fs::directory_iterator(log_dir())) {
    ++files;
    EXPECT_EQ(e.status().permissions() & private_bits, fs::perms::none) << e.path();
  }
  // Only today's file is left; a second one would mean the old day survived or something else was
  // written here.
  EXPECT_EQ(files, 1u);
}

TEST_F(LogSetup, DebugLinesWhenTheEnvironmentAsks) {
  // Set before init(), which is when the log is given its level.
  env_.set("SPDLOG_LEVEL", "debug");
  norvel::logging::LogGuard guard;
  init(guard);
  spdlog::default_logger()->log(kLateEvening, spdlog::source_loc{}, spdlog::level::debug, "[i18n] seen");
  guard = norvel::logging::LogGuard();
  EXPECT_EQ(read_file(log_dir() / "norvel-desktop.log.2025-03-01"),
            "2025-03-02 07:30:00.042 DEBUG [i18n] seen\n");
}

TEST_F(LogSetup, FallsBackToTheTemporaryFolder) {
  // "NorvelDesktop" is a file, so neither the folder nor a file in it can be made.
  fs::create_directories(home_ / "Docs");
  // A path that goes through a regular file fails with "Not a directory", whichever user runs the
  // test; a folder without write permission would not stop root.
  std::ofstream(home_ / "Docs" / "NorvelDesktop") << "in the way";
  norvel::logging::LogGuard guard;
  auto [out, err] = init(guard);
  fs::path const fallback = tmp_ / "norvel-desktop-logs";
  EXPECT_EQ(out, "[Main] 日志目录: \"" + log_dir().string() + "\"\n") << "names the intended folder";
  // Two messages with one cause: first the folder cannot be made, then the file in it cannot be
  // opened, and the second names the fallback under TMPDIR.
  EXPECT_EQ(err, "[Main] 创建日志目录失败: Not a directory (os error 20) - \"" + log_dir().string() +
                     "\"\n[Main] 日志 appender 初始化失败（Not a directory (os error 20)），降级到 \"" +
                     fallback.string() + "\"\n");

  spdlog::default_logger()->log(kLateEvening, spdlog::source_loc{}, spdlog::level::warn, "[Main] moved");
  guard = norvel::logging::LogGuard();
  // Only the place changes: the fallback file has the same name, date rule and line format.
  EXPECT_EQ(read_file(fallback / "norvel-desktop.log.2025-03-01"),
            "2025-03-02 07:30:00.042  WARN [Main] moved\n");
}

}  // namespace
