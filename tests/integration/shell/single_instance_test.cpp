// Two launches of the real program sharing one user session: the second hands over and ends.
#include "integration/shell/program_fixture.hpp"

#include <gmock/gmock.h>

namespace {

namespace fs = std::filesystem;
using norvel::test::Program;
using norvel::test::ProgramOptions;
using ::testing::HasSubstr;

// Counts matches that don't overlap, as each search resumes past the whole last match: "aa" is
// found twice in "aaaa". The needle must not be empty, or the search would never advance.
std::size_t count_of(std::string const& text, std::string const& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Declare it before the programs that use it: locals are destroyed in reverse order, so the folder
// is removed only after they are gone.
struct SharedHome {
  fs::path path = norvel::test::fresh_dir();
  ~SharedHome() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path, ec);
  }
  ProgramOptions with(std::vector<std::string> extra = {}) const {
    ProgramOptions o;
    o.home = path;
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    return o;
  }
};

TEST(SingleInstance, ASecondLaunchHandsItsLinkOverOnceAndEnds) {
  SharedHome home;
  Program first(home.with());
  ASSERT_TRUE(first.wait_out("[TestBridge] listening on")) << first.err_text();

  // The first must be listening by now, or this launch could become the instance itself. The log
  // line awaited below ends right after "abc", so the query must have been dropped.
  Program second(home.with({"pelmax-desktop-cn://install-skill/abc?hash=SECRET1"}));
  EXPECT_EQ(second.wait_exit(), 0) << second.err_text();
  EXPECT_THAT(second.out_lines(), ::testing::Not(::testing::Contains(HasSubstr("[TestBridge]"))));

  ASSERT_TRUE(first.wait_log("[DeepLink] 收到 URL: pelmax-desktop-cn://install-skill/abc\n")) << first.log_text();
  ASSERT_TRUE(first.wait_log("[SingleInstance] 检测到已有实例，args: ["));
  Program third(home.with());
  EXPECT_EQ(third.wait_exit(), 0);
  // The third launch adds no link, so its argument list closes with --test-bridge. Waiting for
  // that record means both hand-overs are logged before the counting: two launches, one link.
  ASSERT_TRUE(first.wait_log("--test-bridge\"]\n"));

  auto log = first.log_text();
  EXPECT_EQ(count_of(log, "[SingleInstance] 检测到已有实例"), 2u) << log;
  EXPECT_EQ(count_of(log, "[DeepLink] 收到 URL: "), 1u) << log;
  EXPECT_THAT(log, ::testing::Not(HasSubstr("收到 deep-link 事件")));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("SECRET1")));
}

TEST(SingleInstance, ASocketLeftByAKilledInstanceIsTakenOver) {
  SharedHome home;
  {
    Program first(home.with());
    ASSERT_TRUE(first.wait_out("[TestBridge] listening on")) << first.err_text();
    first.kill();
  }
  bool left_behind = false;
  for (auto const& e : fs::directory_iterator(home.path / "run")) left_behind |= e.path().extension() == ".sock";
  // Without a leftover socket the next launch would prove nothing about taking one over.
  EXPECT_TRUE(left_behind);

  Program next(home.with());
  EXPECT_TRUE(next.wait_out("[TestBridge] listening on")) << next.err_text();
  Program after(home.with());
  EXPECT_EQ(after.wait_exit(), 0);
}

}  // namespace
