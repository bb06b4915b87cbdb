// Trace record pieces and the purge that keeps the trace folder small.
#include "builtin_tools/trace.hpp"

#include "support/log_capture.hpp"
#include "tool_test_support.hpp"

#include <gtest/gtest.h>

namespace norvel::test {
namespace {

TEST(TraceRecords, DatetimeIsDerivedFromTheTimestamp) {
  // 1700000000123 ms is 19675 whole days of 86400000 ms plus 80000123 ms, and that remainder reads
  // 22:13:20.123.
  EXPECT_EQ(tools::trace_datetime(1'700'000'000'123), "epoch_days=19675 22:13:20.123Z");
  EXPECT_EQ(tools::trace_datetime(0), "epoch_days=0 00:00:00.000Z");
  EXPECT_EQ(tools::trace_datetime(86'399'999), "epoch_days=0 23:59:59.999Z");
}

TEST(TraceRecords, FileIdsKeepOnlySafeCharacters) {
  EXPECT_EQ(tools::trace_file_id("1700000000123"), "1700000000123");
  EXPECT_EQ(tools::trace_file_id("no_trace"), "no_trace");
  // Dots, the backslash, the slash and the blank each become one underscore, so an id cannot lead
  // out of the trace folder.
  EXPECT_EQ(tools::trace_file_id("..\\a/b c-d"), "___a_b_c-d");
  // Replacement goes by character, not by byte: two characters of three bytes each give two
  // underscores.
  EXPECT_EQ(tools::trace_file_id("跟踪"), "__");
}

class PurgeTest : public ::testing::Test {
 protected:
  // Files named by their age order: older files get earlier write times.
  void make_traces(std::size_t n) {
    // Write times are set explicitly, one second apart, because files made in quick succession
    // could share one and leave their age order open.
    auto const base = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (std::size_t i = 0; i < n; ++i) {
      auto const f = dir() / ("t" + std::to_string(1000 + i) + ".json");
      write_text(f, "{}");
      fs::last_write_time(f, base + std::chrono::seconds(i));
    }
  }
  fs::path dir() const { return scratch.path(); }
  ScratchDir scratch;
};

TEST_F(PurgeTest, KeepsTheNewestFiveHundredJsonFiles) {
  make_traces(503);
  write_text(dir() / "notes.txt", "keep");
  write_text(dir() / ".json", "no extension");
  write_text(dir() / "upper.JSON", "not json in lower case");
  LogCapture log;
  tools::purge_old_traces(dir());

  auto const left = files_in(dir());
  // 503 traces and 3 other files make 506; the purge removes the 3 oldest traces. The others
  // neither count towards the 500 nor get deleted.
  EXPECT_EQ(left.size(), 503u);
  for (auto const* gone : {"t1000.json", "t1001.json", "t1002.json"}) EXPECT_FALSE(fs::exists(dir() / gone)) << gone;
  for (auto const* kept : {"t1003.json", "t1502.json", "notes.txt", ".json", "upper.JSON"})
    EXPECT_TRUE(fs::exists(dir() / kept)) << kept;
  EXPECT_TRUE(log.contains("[TOOL_TRACE_FULL] 清理历史 trace 3 个（保留最近 500 条）")) << log.joined();
}

// The limit is inclusive, and with nothing to remove no log line is written.
TEST_F(PurgeTest, FiveHundredOrAMissingFolderAreLeftAlone) {
  make_traces(500);
  LogCapture log;
  tools::purge_old_traces(dir());
  tools::purge_old_traces(dir() / "missing");
  EXPECT_EQ(files_in(dir()).size(), 500u);
  EXPECT_TRUE(log.lines().empty()) << log.joined();
}

}  // namespace
}  // namespace norvel::test
