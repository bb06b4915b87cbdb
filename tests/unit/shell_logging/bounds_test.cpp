// What outside input can make the log hold and write: a line, the lines of one kind in an
// interval, the queue in bytes and a day's file.
#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <optional>
#include <sstream>

#include "shell/logging/detail/daily_file.hpp"
#include "shell/logging/detail/non_blocking_writer.hpp"
#include "shell/logging/detail/queue_sink.hpp"
#include "shell/logging/detail/repeat_filter.hpp"
#include "shell/logging/logging.hpp"
#include "support/temp_folder.hpp"
#include "test_sinks.hpp"

namespace norvel::logging::test {
namespace {

namespace fs = std::filesystem;
using detail::NonBlockingWriter;
using detail::QueueSink;
using detail::RepeatFilter;

std::string read_file(fs::path const& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RepeatFilter, KindsAreTheTagsAndWordsBeforeTheValues) {
  struct Case {
    std::string message, kind;
  };
  std::vector<Case> const cases = {
      {"[NATS] server error: Permissions Violation for Publish to \"user.***.x\"", "[NATS] server error"},
      {"[NATS_DIAG] RPC消息 #12: subject=user.***.ping, reply=None", "[NATS_DIAG] RPC消息 #"},
      {"[CMD_TRACE] ▶ NATS收到call_tool: tool=read_file, 解析耗时=1ms", "[CMD_TRACE] ▶ NATS收到call_tool"},
      {"[NATS_DIAG] heartbeat.err seq=3 key=u1, error=timed out", "[NATS_DIAG] heartbeat.err seq"},
      {"[DeepLink:install-skill] 执行成功", "[DeepLink:install-skill] 执行成功"},
      {"[MCP:srv2] 工具调用失败: timeout", "[MCP:srv2] 工具调用失败"},
      {"[a\nb] x", "[a"},
      {"42 at the start", ""},
      {"[X] " + std::string(100, 'a'), "[X] " + std::string(60, 'a')},
      // Cut at a whole character: after five bytes of tags, 19 three-byte characters end at 62,
      // and a 20th would pass 64.
      {"[XY] 一二三四五六七八九十一二三四五六七八九十一二三", "[XY] 一二三四五六七八九十一二三四五六七八九"},
  };
  for (auto const& c : cases) EXPECT_EQ(RepeatFilter::kind_of(c.message), c.kind) << c.message;
}

TEST(RepeatFilter, ABurstPerIntervalIsWrittenAndTheRestIsCountedOnce) {
  using namespace std::chrono;
  RepeatFilter filter({.interval = 10s, .burst = 3, .max_kinds = 2});
  auto const t0 = RepeatFilter::Clock::time_point{} + 1h;
  auto const warn = spdlog::level::warn;
  int written = 0;
  for (int i = 0; i < 1000; ++i) written += filter.admit(warn, "[NATS] server error: " + std::to_string(i), t0, 30);
  EXPECT_EQ(written, 3);
  // The same words at another level are another kind.
  EXPECT_TRUE(filter.admit(spdlog::level::err, "[NATS] server error: x", t0, 30));
  // Beyond the table's room, new kinds share one count.
  for (int i = 0; i < 10; ++i) (void)filter.admit(warn, "[K" + std::string(1, char('a' + i)) + "] x", t0, 10);
  EXPECT_TRUE(filter.pending());
  EXPECT_TRUE(filter.due(t0 + 9s).empty()) << "nothing is due before the interval is over";

  auto const summaries = filter.due(t0 + 10s);
  std::vector<std::string> texts;
  for (auto const& s : summaries) texts.push_back(s.text);
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"[Log] 过去 10s 内省略了 7 条日志（种类过多）",
                                             "[Log] 过去 10s 内省略了 997 条同类日志: [NATS] server error…"}));
  EXPECT_FALSE(filter.pending());
  EXPECT_TRUE(filter.due(t0 + 1h).empty()) << "each summary once";
  // The next interval begins with the next line and has its burst again.
  EXPECT_TRUE(filter.admit(warn, "[NATS] server error: again", t0 + 11s, 30));
}

// Many kinds flooding at once share a budget of bytes per interval; the first line of each kind
// still gets through, and what is left out is counted with its kind.
TEST(RepeatFilter, ManyKindsTogetherStayWithinTheBudget) {
  using namespace std::chrono;
  RepeatFilter filter({.interval = 10s, .burst = 50, .max_kinds = 256, .budget_bytes = 150'000});
  auto const t0 = RepeatFilter::Clock::time_point{} + 1h;
  // A hundred kinds without digits ("[Tool kA]", ..., "[Tool kAxxx]"), fifty lines each.
  std::vector<std::string> kinds;
  for (int k = 0; k < 100; ++k)
    kinds.push_back("[Tool k" + std::string(1, char('A' + k % 26)) + std::string(k / 26, 'x') + "] failed");
  std::size_t written = 0, firsts = 0;
  for (int round = 0; round < 50; ++round)
    for (auto const& kind : kinds) {
      bool const admitted = filter.admit(spdlog::level::warn, kind, t0, 1000);
      written += admitted;
      firsts += admitted && round == 0;
    }
  EXPECT_EQ(firsts, 100u) << "every kind's first line";
  EXPECT_EQ(written, 150u) << "the budget's worth of lines";
  // A kind that first comes once the budget is spent still has its first line.
  EXPECT_TRUE(filter.admit(spdlog::level::info, "[Late] line: one", t0 + 5s, 1000));
  EXPECT_FALSE(filter.admit(spdlog::level::info, "[Late] line: two", t0 + 5s, 1000));
  // Each kind's left-out lines are summed up; the next interval has the whole budget again.
  EXPECT_EQ(filter.due(t0 + 10s).size(), 100u);
  std::size_t again = 0;
  for (int i = 0; i < 30; ++i) again += filter.admit(spdlog::level::warn, kinds[0], t0 + 10s, 1000);
  EXPECT_EQ(again, 30u);
}

// One event, one line: what a message carries from outside cannot start a line of its own, and
// a cut keeps whole characters.
TEST(QueueSink, AMessageIsWrittenAsOneLineWithinItsLength) {
  struct Case {
    std::string message;
    std::size_t max;
    std::optional<std::string> written;  // none: as it is
  };
  std::vector<Case> const cases = {
      {"[Tool] plain, with a\ttab", 64, std::nullopt},
      {"[Tool] name=x\n2026-01-01 00:00:00.000 ERROR forged\r", 64,
       "[Tool] name=x\\n2026-01-01 00:00:00.000 ERROR forged\\r"},
      {std::string("nul\0esc\x1b[31mdel\x7f", 16), 64, "nul\\x00esc\\x1b[31mdel\\x7f"},
      {"ab\ncd", 4, "ab\\n…(截断，共 5 字节)"},
      // An escape that does not fit whole is left out whole.
      {"abc\n", 4, "abc…(截断，共 4 字节)"},
      {"一二", 4, "一…(截断，共 6 字节)"},
  };
  for (auto const& c : cases) EXPECT_EQ(QueueSink::as_one_line(c.message, c.max), c.written) << c.message;
}

// A flood through the program's sink: a few whole lines of each kind, one summary each once the
// interval is over (written by the worker with nothing else logged), and a long message cut at a
// character with its length.
TEST(QueueSink, AFloodCostsABurstAndASummaryAndALongLineIsCut) {
  auto recorded = std::make_shared<RecordingSink::Shared>();
  auto writer = std::make_shared<NonBlockingWriter>(std::make_unique<RecordingSink>(recorded), kLogQueueCapacity, 1ms,
                                                    kLogQueueBytes);
  auto clock = std::make_shared<std::atomic<RepeatFilter::Clock::time_point>>(RepeatFilter::Clock::time_point{} + 1h);
  QueueSink::Bounds bounds;
  bounds.max_message_bytes = 41;
  bounds.repeats = {.interval = std::chrono::seconds(10), .burst = 5, .max_kinds = 16};
  bounds.summary_check = 10ms;
  bounds.now = [clock] { return clock->load(); };
  auto sink = std::make_shared<QueueSink>(writer, bounds);
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%l %v", spdlog::pattern_time_type::local, "\n"));
  sink->attach_to_writer();
  spdlog::logger logger("bounded", sink);

  std::string long_text;
  for (int i = 0; i < 50'000; ++i) long_text += "一";
  logger.info("[Long] {}", long_text);
  for (int i = 0; i < 20'000; ++i) {
    logger.warn("[NATS] server error: flood {}", i);
    logger.info("[RPC] call_tool: tool=t{}", i);
  }
  ASSERT_TRUE(recorded->wait_for_lines(11));
  clock->store(clock->load() + std::chrono::seconds(10));
  ASSERT_TRUE(recorded->wait_for_lines(13)) << "the worker writes the summaries with nothing else logged";
  writer->stop();

  std::lock_guard l(recorded->m);
  auto const& lines = recorded->lines;
  ASSERT_EQ(lines.size(), 13u);
  // 41 bytes would end inside the twelfth character: the cut keeps eleven whole ones.
  std::string eleven;
  for (int i = 0; i < 11; ++i) eleven += "一";
  EXPECT_EQ(lines[0], "info [Long] " + eleven + "…(截断，共 150007 字节)\n");
  EXPECT_EQ(lines[1], "warning [NATS] server error: flood 0\n");
  EXPECT_EQ(lines[10], "info [RPC] call_tool: tool=t4\n");
  std::vector<std::string> summaries(lines.end() - 2, lines.end());
  std::sort(summaries.begin(), summaries.end());
  EXPECT_EQ(summaries, (std::vector<std::string>{"info [Log] 过去 10s 内省略了 19995 条同类日志: [RPC] call_tool…\n",
                                                 "warning [Log] 过去 10s 内省略了 19995 条同类日志: [NATS] server error…\n"}));
}

// The queue is bounded in bytes as well as lines: large lines behind a stalled disk are dropped
// once their bytes reach the bound, however few they are.
TEST(NonBlockingWriter, QueuedBytesAreBounded) {
  auto stalled = std::make_shared<StalledSink::Shared>();
  NonBlockingWriter writer(std::make_unique<StalledSink>(stalled), kLogQueueCapacity, 1ms, 8 * 1024);
  ASSERT_TRUE(writer.push(SysTime{}, "first"));
  {
    std::unique_lock l(stalled->m);
    ASSERT_TRUE(stalled->cv.wait_for(l, 10s, [&] { return stalled->entered; }));
  }
  std::string const kib(1024, 'k');
  int accepted = 0;
  for (int i = 0; i < 100; ++i) accepted += writer.push(SysTime{}, kib);
  EXPECT_EQ(accepted, 8);
  {
    std::lock_guard l(stalled->m);
    stalled->released = true;
  }
  stalled->cv.notify_all();
  writer.stop();
  std::lock_guard l(stalled->m);
  EXPECT_EQ(stalled->lines.size(), 9u);
}

// A day's file stops at its cap with one line saying so; a second start that day adds nothing,
// and the next UTC day has a file and a cap of its own.
TEST(DailyFile, ADaysFileStopsAtItsCapWithOneLineSayingSo) {
  norvel::test::TempFolder folder;
  auto const day = SysTime(std::chrono::seconds(1740871800));  // 2025-03-01 23:30 UTC
  std::uint64_t const cap = 4096;
  std::string const line = std::string(99, 'a') + "\n";
  auto const today = folder.path() / "norvel-desktop.log.2025-03-01";
  for (int start = 0; start < 2; ++start) {
    auto file = detail::DailyFile::open(folder.path(), "norvel-desktop.log", day, cap);
    ASSERT_TRUE(file) << file.error().message;
    std::vector<detail::LineSink::Line> lines(100, {day, line});
    (*file)->write_lines(lines);
    (*file)->write(day, line);
    if (start == 1) (*file)->write(day + 1h, "next day\n");
  }
  auto const text = read_file(today);
  EXPECT_LE(text.size(), cap);
  auto const closing = detail::day_cap_line(day, cap) + "\n";
  ASSERT_GT(text.size(), closing.size());
  EXPECT_EQ(text.substr(text.size() - closing.size()), closing);
  EXPECT_EQ(text.find("[Log] 今日日志已达 4096 字节 上限"), text.size() - closing.size() + 30) << "once, at the end";
  EXPECT_EQ(text.substr(0, text.size() - closing.size()).find_first_not_of(line), std::string::npos);
  EXPECT_EQ(read_file(folder.path() / "norvel-desktop.log.2025-03-02"), "next day\n");
}

}  // namespace
}  // namespace norvel::logging::test
