// grep_glob's output budgets and its time limit, measured on an injected clock.
#include "builtin_tools/file_tools/grep_glob.hpp"
#include "unit/tools_files/temp_tree.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace norvel::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using norvel::test::numbered_lines;
using norvel::test::TempTree;

// The folder's entries in the order the system lists them, which is the walk's order.
std::vector<fs::path> listing(fs::path const& dir) {
  std::vector<fs::path> out;
  // Call this only after the last file is added: the system promises no order, and a new entry may
  // land anywhere in it.
  for (auto const& e : fs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

// Builds one expected block: the path on its own line, the matches numbered from 1, then tail
// unchanged. A tail brings its own line end, and an empty one adds nothing.
std::string block(fs::path const& file, int shown, std::string const& tail) {
  std::string out = file.string() + "\n";
  for (int i = 1; i <= shown; ++i) out += "  L" + std::to_string(i) + ": hit " + std::to_string(i) + "\n";
  return out + tail;
}

std::string over_limit(int total, int limit) {
  return "  (⚠ 本文件命中 " + std::to_string(total) + " 行超出单文件展示上限 " + std::to_string(limit) +
         "，建议 regex 加约束精确化后重试)\n";
}

std::string search(fs::path const& path, FileToolContext const& ctx = {}) {
  auto r = grep_glob_execute(json{{"path", path.string()}, {"regex", "^hit"}}, ctx);
  EXPECT_TRUE(r.has_value());
  return r ? *r : "";
}

TEST(GrepGlobBudget, FortyMatchesPerFileShrinkTheShareOfEachFile) {
  // The shares fit a third of the lines still left, rounded down but no less than ten: 100 gives
  // 33, 67 gives 22, 45 gives 15, 30 gives 10, then 10 and 10. They add up to 100, so a seventh
  // file gets nothing.
  int const shares[] = {33, 22, 15, 10, 10, 10};
  for (int files : {8, 6}) {
    TempTree tree;
    for (int i = 0; i < files; ++i) tree.write("f" + std::to_string(i) + ".txt", numbered_lines("hit", 40));
    auto const order = listing(tree.root());
    std::string expected;
    for (int i = 0; i < 6; ++i) {
      if (i) expected += "\n\n";
      // The tail names the cap of 33 in every block, also where the file's share has shrunk to 22
      // or 10.
      expected += block(order[i], shares[i], over_limit(40, 33));
    }
    if (files == 8)
      expected += "\n\n⚠️ 搜索结果已截断（展示 6 / 8 个文件，100 行匹配；已耗尽 100 行预算，还有约 2 个文件未展示）。\n"
                  "提示：用更精确的 regex 或 file_pattern 分批检索，或对感兴趣的文件单独 grep。";
    else
      expected += "\n\n⚠️ 行预算耗尽（100 行）：6 个文件已全部计入；若有段尾标注『还有 N 行未展示』的文件，可单独传 path 完整查看。\n"
                  "提示：regex 精确化可显著降低单文件命中数。";
    // One worker and eight must give the same bytes, so the shares follow the listing order and
    // not the order in which searches finish.
    for (unsigned workers : {1u, 8u}) {
      FileToolContext ctx;
      ctx.grep_workers = workers;
      EXPECT_EQ(search(tree.root(), ctx), expected) << files << " files, " << workers << " workers";
    }
  }
}

TEST(GrepGlobBudget, SingleFileTakesTheWholeBudget) {
  TempTree tree;
  auto const file = tree.write("big.txt", numbered_lines("hit", 150));
  // With a single file the cap in the tail is the full 100 and not 33.
  EXPECT_EQ(search(file),
            block(file, 100, over_limit(150, 100)) +
                "\n\n⚠️ 行预算耗尽（100 行）：1 个文件已全部计入；若有段尾标注『还有 N 行未展示』的文件，可单独传 path 完整查看。\n"
                "提示：regex 精确化可显著降低单文件命中数。");
}

TEST(GrepGlobBudget, AFileJustOverItsShareNamesWhatIsLeft) {
  TempTree tree;
  // Both files are created empty first, so the listing order is known before the content is
  // chosen: the one listed first must get the 40 matches.
  tree.write("one.txt", "");
  tree.write("two.txt", "");
  auto const order = listing(tree.root());
  tree.write(order[0].filename().string(), numbered_lines("hit", 40));
  tree.write(order[1].filename().string(), numbered_lines("hit", 25));
  // The first block takes 33 of the 100 lines and the second 67 / 3 = 22. Its 25 matches stay
  // under the cap of 33, so the tail names the 3 left over. Only 55 lines are used, hence no
  // closing notice.
  EXPECT_EQ(search(tree.root()),
            block(order[0], 33, over_limit(40, 33)) + "\n\n" +
                block(order[1], 22,
                      "  (本文件还有 3 行未展示 / 共 25 行；可单独传 path=\"" + order[1].string() + "\" 完整查看)\n"));
}

TEST(GrepGlobBudget, FiftyFilesAtMostThenOnlyCounted) {
  TempTree tree;
  // One match per file spends only 50 of the 100 lines on 50 files, so the file cap is what ends
  // the output.
  for (int i = 0; i < 60; ++i) tree.write("d" + std::to_string(i % 3) + "/f" + std::to_string(i), "hit 1\n");
  std::string const out = search(tree.root());
  std::size_t blocks = 0;
  for (std::size_t at = out.find("  L1: hit 1\n"); at != std::string::npos; at = out.find("  L1: hit 1\n", at + 1))
    ++blocks;
  EXPECT_EQ(blocks, 50u);
  EXPECT_THAT(out, ::testing::EndsWith("\n\n⚠️ 搜索结果已截断（文件数超上限 50：展示前 50 个 / 共匹配 60 个文件）。\n"
                                       "提示：用更精确的 file_pattern 或 regex 缩小命中范围。"));
}

// Gives the start time for the first `steady_calls` readings, then the time limit later.
class StepClock {
 public:
  explicit StepClock(int steady_calls) : steady_calls_(steady_calls) {}
  std::chrono::steady_clock::time_point operator()() {
    // With steady_calls_ at 4, calls 1 to 4 return the base and call 5 onwards returns 60 seconds
    // later. The atomic increment gives each call its own number even when several threads ask.
    int const n = ++calls_;
    return base_ + (n > steady_calls_ ? std::chrono::seconds(60) : std::chrono::seconds(0));
  }

 private:
  int const steady_calls_;
  std::atomic<int> calls_{0};
  std::chrono::steady_clock::time_point const base_{};
};

TEST(GrepGlobTimeLimit, StopsBeforeTheNextEntryWithItsNotice) {
  TempTree tree;
  for (int i = 0; i < 5; ++i) tree.write("f" + std::to_string(i) + ".txt", "hit 1\n");
  auto const order = listing(tree.root());
  // Readings: the start, entering the folder, then one before each entry; the fourth reading,
  // before the third entry, is past the limit.
  auto clock = std::make_shared<StepClock>(4);
  FileToolContext ctx;
  // Captures the pointer by reference, so giving clock a new StepClock restarts the count for this
  // same ctx.
  ctx.clock = [&clock] { return (*clock)(); };
  EXPECT_EQ(search(tree.root(), ctx),
            block(order[0], 1, "") + "\n\n" + block(order[1], 1, "") +
                "\n\n⚠️ 搜索超过 60 秒已中断（展示 2 个文件 / 2 行；已扫描到的匹配共约 2 个文件，可能还有未扫描的）。\n"
                "提示：缩小搜索路径或细化 file_pattern / 正则。");

  clock = std::make_shared<StepClock>(4);
  auto names = grep_glob_execute(json{{"path", tree.str()}, {"file_pattern", "*.txt"}}, ctx);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, order[0].string() + "\n" + order[1].string() +
                        "\n\n⚠️ 搜索超过 60 秒已中断（展示 2 个文件；已扫描到的匹配共约 2 个文件，可能还有未扫描的）。\n"
                        "提示：缩小搜索路径或细化 file_pattern。");
}

TEST(GrepGlobTimeLimit, TimeOutBeforeAnyMatchIsAPlainNoResult) {
  TempTree tree;
  tree.write("f.txt", "hit 1\n");
  FileToolContext ctx;
  // Only the start reading is in time; the second is already 60 seconds on, before any file is
  // searched.
  auto clock = std::make_shared<StepClock>(1);
  ctx.clock = [&clock] { return (*clock)(); };
  EXPECT_EQ(search(tree.root(), ctx), "未找到匹配结果");
  clock = std::make_shared<StepClock>(1);
  auto names = grep_glob_execute(json{{"path", tree.str()}, {"file_pattern", "*"}}, ctx);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, "未找到匹配文件");
}

}  // namespace
}  // namespace norvel::tools
