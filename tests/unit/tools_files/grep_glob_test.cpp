// grep_glob: argument errors, the glob table, how lines are shown, the closing notices, limits.
#include "builtin_tools/file_tools/grep_glob.hpp"
#include "builtin_tools/file_tools/grep_truncation_notice.hpp"
#include "unit/tools_files/temp_tree.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>

namespace norvel::tools {
namespace {

using nlohmann::json;
using norvel::test::TempTree;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The error is read only on failure, since a result holds either a value or an error. A failed
// call is recorded and gives an empty text, so the test goes on to its own comparison.
std::string ok_text(Result<std::string> const& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : std::string();
}
std::string error_text(Result<std::string> const& r) {
  EXPECT_FALSE(r.has_value()) << (r ? *r : "");
  return r ? std::string() : r.error().message;
}

// Drops the order, which depends on the system's listing, and folds equal lines into one, so a
// size taken from it counts distinct lines.
std::set<std::string> lines_of(std::string const& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

TEST(GrepGlobArguments, FailuresNameWhatIsWrong) {
  TempTree tree;
  tree.write("a.txt", "x\n");
  std::string const root = tree.str();
  std::string const neither = "regex 和 file_pattern 至少传一个：传 regex 搜文件内容，传 file_pattern 搜文件名";
  struct Case {
    json args;
    std::string expected_start;
  } const cases[] = {
      {json::object(), "缺少必需参数: path"},
      {json::array(), "缺少必需参数: path"},
      {{{"path", 5}}, "缺少必需参数: path"},
      {{{"path", " \t"}}, "参数 path 不能为空字符串"},
      {{{"path", root}}, neither},
      {{{"path", root}, {"regex", ""}, {"file_pattern", ""}}, neither},
      {{{"path", root}, {"regex", 3}}, neither},
      {{{"path", root + "/missing"}, {"regex", "x"}}, "路径不存在: " + root + "/missing\n  bytes_hex   : ["},
      {{{"path", root}, {"file_pattern", "[ab"}}, "无效的 glob 模式 `[ab`: "},
      {{{"path", root}, {"file_pattern", "x{a,b"}}, "无效的 glob 模式 `x{a,b`: "},
      // The glob is checked before the expression.
      {{{"path", root}, {"file_pattern", "[ab"}, {"regex", "("}}, "无效的 glob 模式 `[ab`: "},
      {{{"path", root}, {"regex", "(a"}}, "无效的正则表达式: "},
      // Neither a file nor a folder: searched as a folder, which cannot be listed.
      {{{"path", "/dev/null"}, {"regex", "x"}}, "读取目录失败: Not a directory (os error 20)"},
  };
  for (auto const& c : cases) {
    // Only the start is compared, as several messages go on with further detail, such as the
    // reason a pattern was refused.
    EXPECT_THAT(error_text(grep_glob_execute(c.args)), StartsWith(c.expected_start)) << c.args.dump();
  }
  // The missing path is followed by the seven-line diagnostic block.
  std::string const missing = error_text(grep_glob_execute({{"path", root + "/missing"}, {"regex", "x"}}));
  EXPECT_EQ(std::count(missing.begin(), missing.end(), '\n'), 7);
}

TEST(GrepGlobNames, GlobTable) {
  TempTree tree;
  // The names give many patterns a near miss: q10.txt for q?.txt, starXname.txt for the escaped
  // star, and upper-case extensions for lower-case patterns.
  for (char const* f : {"a.py", "src/deep/x.py", "src/a.ts", "src/a/b.ts", "lib/c.TS", "star*name.txt",
                        "starXname.txt", "img.PNG", "img.jpg", "docs/readme.md", "q1.txt", "q10.txt", "notes"})
    tree.write(f, "");
  std::string const root = tree.str();
  struct Case {
    char const* pattern;
    std::set<std::string> expected;  // relative to the root
  } const cases[] = {
      {"*.PY", {"a.py", "src/deep/x.py"}},
      {"*.py", {"a.py", "src/deep/x.py"}},
      {"src/*.ts", {"src/a.ts", "src/a/b.ts"}},
      {"src/**/*.ts", {"src/a.ts", "src/a/b.ts"}},
      {"**/*.ts", {"src/a.ts", "src/a/b.ts", "lib/c.TS"}},
      {"*.{png,jpg}", {"img.PNG", "img.jpg"}},
      {"star\\*name.txt", {"star*name.txt"}},
      {"star*name.txt", {"star*name.txt", "starXname.txt"}},
      {"q?.txt", {"q1.txt"}},
      {"q[0-9]*.txt", {"q1.txt", "q10.txt"}},
      {"[!q]*.txt", {"star*name.txt", "starXname.txt"}},
      {"[^a-p]*.txt", {"q1.txt", "q10.txt", "star*name.txt", "starXname.txt"}},
      {"docs/**", {"docs/readme.md"}},
      {"notes{,.md}", {}},
      {"{notes,a.py}", {"notes", "a.py"}},
  };
  for (auto const& c : cases) {
    std::set<std::string> expected;
    for (auto const& rel : c.expected) expected.insert(root + "/" + rel);
    std::string const out = ok_text(grep_glob_execute({{"path", root}, {"file_pattern", c.pattern}}));
    // No match is answered with a fixed sentence and not an empty text, so the empty set needs its
    // own comparison.
    if (expected.empty())
      EXPECT_EQ(out, "未找到匹配文件") << c.pattern;
    else
      EXPECT_EQ(lines_of(out), expected) << c.pattern;
  }
}

TEST(GrepGlobNames, SingleFileAndOverflow) {
  TempTree tree;
  auto const file = tree.write("only.rs", "");
  // A file given as the path is matched by its own name, and a single result has no line end after
  // it.
  EXPECT_EQ(ok_text(grep_glob_execute({{"path", file.string()}, {"file_pattern", "*.RS"}})), file.string());
  EXPECT_EQ(ok_text(grep_glob_execute({{"path", file.string()}, {"file_pattern", "*.py"}})), "未找到匹配文件");

  TempTree many;
  for (int i = 0; i < 51; ++i) many.write("f" + std::to_string(i) + ".txt", "");
  std::string const out = ok_text(grep_glob_execute({{"path", many.str()}, {"file_pattern", "*.txt"}}));
  std::string const notice =
      "\n\n⚠️ 搜索结果已截断（展示前 50 个文件；共匹配 51 个文件）。\n提示：使用更精确的 file_pattern 缩小范围。";
  // Has to hold before the next lines: with a text shorter than the notice the unsigned
  // subtraction would wrap round and substr would throw.
  ASSERT_THAT(out, HasSubstr(notice));
  EXPECT_EQ(out.substr(out.size() - notice.size()), notice);
  // The count is checked and not the names, because the listing order decides which 50 of the 51
  // are shown.
  EXPECT_EQ(lines_of(out.substr(0, out.size() - notice.size())).size(), 50u);
}

TEST(GrepGlobContent, ShowsLinesCutAtOneHundredCharacters) {
  TempTree tree;
  std::string const long_line = "hit " + std::string(146, 'a');   // 150 characters
  std::string const exact_line = "hit " + std::string(96, 'b');   // 100 characters
  // The limit counts characters, not bytes: this line has 114 characters but 334 bytes, as each of
  // the 110 added ones takes three bytes in UTF-8.
  std::string const cjk_line = "hit " + [] {
    std::string s;
    for (int i = 0; i < 110; ++i) s += "中";
    return s;
  }();
  auto const file = tree.write("f.txt", "hit short\r\n" + long_line + "\r\n" + exact_line + "\nmiss\n" +
                                            cjk_line + "\nhit last\r");
  std::string const out = ok_text(grep_glob_execute({{"path", file.string()}, {"regex", "hit"}}));
  std::string cjk_shown = "hit ";
  // A cut line keeps 97 characters, 4 for the prefix and 93 more, and the three dots make it 100.
  // exact_line has just 100 and stays whole.
  for (int i = 0; i < 93; ++i) cjk_shown += "中";
  EXPECT_EQ(out, file.string() + "\n" +
                     "  L1: hit short\n"
                     "  L2: hit " + std::string(93, 'a') + "...\n" +
                     "  L3: " + exact_line + "\n" +
                     "  L5: " + cjk_shown + "...\n" +
                     // A lone CR at the very end is no line break and stays in the line.
                     "  L6: hit last\r\n");
}

TEST(GrepGlobContent, SpaceAndAnchorsWorkPerLine) {
  TempTree tree;
  auto const file = tree.write("f.txt", "nospace\ntwo words\r\nend\n");
  // A regex of one space is a real pattern, unlike a blank path, which is refused.
  EXPECT_EQ(ok_text(grep_glob_execute({{"path", file.string()}, {"regex", " "}})),
            file.string() + "\n  L2: two words\n");
  // "$" is the end of the line, before the CR of a CRLF break.
  EXPECT_EQ(ok_text(grep_glob_execute({{"path", file.string()}, {"regex", "^\\w+ words$"}})),
            file.string() + "\n  L2: two words\n");
  EXPECT_EQ(ok_text(grep_glob_execute({{"path", file.string()}, {"regex", "absent"}})), "未找到匹配结果");
}

TEST(GrepGlobContent, RunawayPatternIsStoppedAndTheSearchGoesOn) {
  TempTree tree;
  auto const file = tree.write("f.txt", std::string(40, 'a') + "b\n" + "aaaa\n");
  auto const start = std::chrono::steady_clock::now();
  std::string const out = ok_text(grep_glob_execute({{"path", file.string()}, {"regex", "(a+)+$"}}));
  EXPECT_EQ(out, file.string() + "\n  L2: aaaa\n");
  // Twenty seconds is far below the 60 second limit of the whole search, so the pattern has to be
  // stopped on its own and not by that limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(GrepGlobContent, FilesAboveSixteenMebibytesAreNotSearched) {
  TempTree tree;
  std::string big = "needle\n";
  big.resize(16 * 1024 * 1024 + 1, 'x');
  tree.write("big.txt", big);
  std::string at_limit = "needle\n";
  at_limit.resize(16 * 1024 * 1024, 'x');
  auto const kept = tree.write("limit.txt", at_limit);
  std::string const out = ok_text(grep_glob_execute({{"path", tree.str()}, {"regex", "needle"}}));
  EXPECT_EQ(out, kept.string() + "\n  L1: needle\n");
  // A name search still lists it.
  EXPECT_EQ(lines_of(ok_text(grep_glob_execute({{"path", tree.str()}, {"file_pattern", "big.*"}}))),
            std::set<std::string>{(tree / "big.txt").string()});
}

TEST(GrepTruncationNotice, RulesInOrder) {
  // The first rule that fits wins. Row one also has unshown files and over 100 lines, yet the
  // time-out is named. Row two stays at 99 lines, so the file cap applies. Rows three and four
  // differ only in 8 or 6 matched files. The last is under every limit and gets no notice.
  struct Case {
    unsigned shown, matched, lines;
    bool timed_out;
    std::string expected;
  } const cases[] = {
      {3, 9, 120, true,
       "\n\n⚠️ 搜索超过 60 秒已中断（展示 3 个文件 / 120 行；已扫描到的匹配共约 9 个文件，可能还有未扫描的）。\n"
       "提示：缩小搜索路径或细化 file_pattern / 正则。"},
      {50, 70, 99, false,
       "\n\n⚠️ 搜索结果已截断（文件数超上限 50：展示前 50 个 / 共匹配 70 个文件）。\n"
       "提示：用更精确的 file_pattern 或 regex 缩小命中范围。"},
      {6, 8, 100, false,
       "\n\n⚠️ 搜索结果已截断（展示 6 / 8 个文件，100 行匹配；已耗尽 100 行预算，还有约 2 个文件未展示）。\n"
       "提示：用更精确的 regex 或 file_pattern 分批检索，或对感兴趣的文件单独 grep。"},
      {6, 6, 100, false,
       "\n\n⚠️ 行预算耗尽（100 行）：6 个文件已全部计入；若有段尾标注『还有 N 行未展示』的文件，可单独传 path 完整查看。\n"
       "提示：regex 精确化可显著降低单文件命中数。"},
      {4, 4, 99, false, ""},
  };
  for (auto const& c : cases)
    EXPECT_EQ(grep_truncation_notice(c.shown, c.matched, c.lines, c.timed_out, 60), c.expected)
        << c.shown << "/" << c.matched << "/" << c.lines;
}

}  // namespace
}  // namespace norvel::tools
