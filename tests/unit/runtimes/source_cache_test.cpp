// The memory of the last good download source: order, expiry and the file it lives in.
#include "runtime_manager/source_cache.hpp"

#include "runtime/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "unit/runtimes/runtimes_sandbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace norvel::runtimes {
namespace {

using norvel::test::RuntimesSandbox;
using ::testing::ElementsAre;

// Download sources are reordered by a remembered one, with fake clocks set to chosen seconds so
// that ages are exact. A save writes url and time under a runtime's name into a file in the
// sandbox's runtimes folder, and a later lookup with the same name moves that url to the front.
// The tests compare the returned order, the file's text and the log, and cover files that cannot
// be used.
constexpr int64_t saved = 1'700'000'000;

runtime::FakeClock clock_at(int64_t unix_seconds) {
  return runtime::FakeClock(runtime::Clock::SystemTime(std::chrono::seconds(unix_seconds)));
}

std::vector<std::string> const four{"https://a/x", "https://b/x", "https://c/x", "https://d/x"};

TEST(SourceCache, NoFileLeavesTheOrderAndSaysNothing) {
  RuntimesSandbox box;
  norvel::test::LogCapture log;
  auto clock = clock_at(saved);
  EXPECT_EQ(prefer_cached_source("node", four, clock), four);
  // A missing file is the normal first run, so it is silent, unlike a file that is present but
  // unusable, which logs a warning.
  EXPECT_TRUE(log.lines().empty()) << log.joined();
}

TEST(SourceCache, RememberedSourceGoesFirstForOneWeek) {
  RuntimesSandbox box;
  auto at_save = clock_at(saved);
  save_source_cache("node", "https://c/x", at_save);

  // One week is 7 * 24 * 3600 = 604800 seconds. An age of exactly that still counts.
  auto week_later = clock_at(saved + 604800);
  EXPECT_THAT(prefer_cached_source("node", four, week_later),
              ElementsAre("https://c/x", "https://a/x", "https://b/x", "https://d/x"));
  // Every occurrence comes first, each part keeping its order.
  EXPECT_THAT(prefer_cached_source("node", {"https://a/x", "https://c/x", "https://b/x", "https://c/x"}, week_later),
              ElementsAre("https://c/x", "https://c/x", "https://a/x", "https://b/x"));
  // A remembered source that is no longer listed changes nothing; nor does another runtime's.
  EXPECT_EQ(prefer_cached_source("node", {"https://a/x", "https://b/x"}, week_later),
            (std::vector<std::string>{"https://a/x", "https://b/x"}));
  EXPECT_EQ(prefer_cached_source("uv", four, week_later), four);

  norvel::test::LogCapture log;
  // One second more, 604801, is past the limit, and the list comes back in its given order.
  auto expired = clock_at(saved + 604801);
  EXPECT_EQ(prefer_cached_source("node", four, expired), four);
  EXPECT_TRUE(log.contains("[SourceCache] node 缓存已过期"));
  // A clock before 1970 never expires an entry.
  auto before_epoch = clock_at(-5);
  EXPECT_EQ(prefer_cached_source("node", four, before_epoch).front(), "https://c/x");
}

TEST(SourceCache, SavesKeepOtherRuntimesAndWriteTheIndentedForm) {
  RuntimesSandbox box;
  auto clock = clock_at(saved);
  save_source_cache("uv", "https://u/1", clock);
  save_source_cache("python", "__official_github__", clock);
  auto later = clock_at(saved + 10);
  save_source_cache("uv", "https://u/2", later);

  // The second uv save replaced only the uv entry, whose time is now 1700000010, and python kept
  // its own. The entries stand in name order although uv was saved first, and the file has no
  // newline at its end.
  EXPECT_EQ(RuntimesSandbox::read(box.runtimes() / ".source_cache.json"),
            "{\n"
            "  \"entries\": {\n"
            "    \"python\": {\n"
            "      \"url\": \"__official_github__\",\n"
            "      \"saved_at\": 1700000000\n"
            "    },\n"
            "    \"uv\": {\n"
            "      \"url\": \"https://u/2\",\n"
            "      \"saved_at\": 1700000010\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(prefer_cached_source("python", {"https://p/a", "__official_github__"}, later).front(), "__official_github__");
}

// The cases fail at different depths: a missing top field, a missing field inside an entry, a
// repeated field and bytes that are not UTF-8. Each gives the unchanged list and its own warning.
TEST(SourceCache, UnreadableFilesCountAsEmptyAndAreReplacedByTheNextSave) {
  RuntimesSandbox box;
  auto clock = clock_at(saved);
  auto const file = box.runtimes() / ".source_cache.json";
  struct Case {
    std::string text;
    std::string warning;
  } const cases[] = {
      {"{}", "[SourceCache] 解析失败，使用空缓存: missing field `entries`"},
      {"{\"entries\":{\"uv\":{\"url\":\"https://c/x\"}}}", "[SourceCache] 解析失败，使用空缓存: missing field `saved_at`"},
      {"{\"entries\":{},\"entries\":{}}", "[SourceCache] 解析失败，使用空缓存: duplicate field `entries`"},
      {"\xff\xfe", "[SourceCache] 读取失败: "},
  };
  for (auto const& c : cases) {
    RuntimesSandbox::write(file, c.text);
    norvel::test::LogCapture log;
    EXPECT_EQ(prefer_cached_source("uv", four, clock), four) << c.text;
    EXPECT_TRUE(log.contains(c.warning)) << c.text << "\n" << log.joined();
  }
  // The last case's bytes are still in the file here, so the save has to get past an unreadable
  // file to store its entry.
  save_source_cache("uv", "https://d/x", clock);
  EXPECT_EQ(prefer_cached_source("uv", four, clock).front(), "https://d/x");
}

}  // namespace
}  // namespace norvel::runtimes
