/*
 * Checks where edit blocks land in a file and what the tool reports, by comparing report texts and
 * file contents. Line-numbered blocks go first through shifts, open ranges and bad ranges; search
 * blocks then cover fuzzy places, indentation, thresholds and line endings; the last test mixes
 * both kinds so that blocks collide. Line numbers in a diff refer to the file before the call,
 * while those in a report refer to the file as earlier blocks left it.
 */
#include "edit_fixture.hpp"

namespace norvel::test {
namespace {

using LineMode = EditFileTest;
using Matching = EditFileTest;
using Overlaps = EditFileTest;

std::string ten_lines() {
  std::string s;
  for (int i = 1; i <= 10; ++i) s += "L" + std::to_string(i) + "\n";
  return s;
}

// A third block that can never apply makes the report list every block's line.
std::string const kNoop = block("absent", "absent");

TEST_F(LineMode, TwoBlocksUseOriginalLineNumbersInEitherOrder) {
  auto const a = line_block(2, 3, "two-three");
  auto const b = line_block(8, 8, "eight");
  std::string const file = "L1\ntwo-three\nL4\nL5\nL6\nL7\neight\nL9\nL10\n";

  auto forward = edit(ten_lines(), a + b + kNoop);
  ASSERT_TRUE(forward) << forward.error().message;
  EXPECT_EQ(*forward,
            "[警告: 1 个块应用失败]\n块1: ✓ 成功（行号替换 2-3）\n块2: ✓ 成功（行号替换 7-7）\n"
            "块3: ✗ 失败 (搜索和替换内容相同)\n已成功应用: 2/3");
  EXPECT_EQ(edited(), file);

  auto backward = edit(ten_lines(), b + a + kNoop);
  ASSERT_TRUE(backward) << backward.error().message;
  EXPECT_EQ(*backward,
            "[警告: 1 个块应用失败]\n块2: ✓ 成功（行号替换 2-3）\n块1: ✓ 成功（行号替换 7-7）\n"
            "块3: ✗ 失败 (搜索和替换内容相同)\n已成功应用: 2/3");
  EXPECT_EQ(edited(), file);
}

TEST_F(LineMode, RangesToTheEndDeletionsAndBadRanges) {
  struct Case {
    std::string diff;
    std::string file;  // empty: the call fails with `error`
    std::string error;
  };
  Case const cases[] = {
      // Without an end line the range runs through the empty line after the final LF.
      {line_block(2, 0, "tail"), "a\ntail", ""},
      {line_block(2, 0, "tail\n"), "a\ntail\n", ""},
      {line_block(2, 2, ""), "a\nc\n", ""},
      {line_block(5, 3, "x"), "", "块1: ✗ 失败 (起始行 5 大于结束行 3)"},
      {line_block(2, 9, "x"), "", "块1: ✗ 失败 (行号越界)"},
  };
  for (auto const& c : cases) {
    auto r = edit("a\nb\nc\n", c.diff);
    // An empty expected file marks a failing case, so a case whose edit empties the file cannot be
    // written in this table.
    if (c.file.empty()) {
      ASSERT_FALSE(r) << c.diff;
      EXPECT_EQ(r.error().message, "所有块均应用失败:\n\n" + c.error +
                                       "\n\n已成功应用: 0/1\n\n提示: 使用 read_file 获取最新文件内容后重试");
      EXPECT_EQ(edited(), "a\nb\nc\n");
    } else {
      ASSERT_TRUE(r) << c.diff << ": " << r.error().message;
      EXPECT_EQ(edited(), c.file) << c.diff;
    }
  }
}

TEST_F(Matching, PlacesAndIndentation) {
  struct Case {
    std::string name, file, search, replace, result;
  };
  // The replacement's indent follows the difference between the matched line and the search: four
  // spaces become one tab, and the deeper line's eight become a tab plus four. The empty line
  // between b1 and b2 gets the four spaces too. The trailing blanks after "ok" disappear because
  // whole lines are replaced.
  Case const cases[] = {
      {"indentation differs", "x\n    foo();\n    bar();\n", "foo();\nbar();", "foo2();\nbar();",
       "x\n    foo2();\n    bar();\n"},
      {"curly quotes, em dash, trailing blanks", "say(\xE2\x80\x9Chi\xE2\x80\x9D) \xE2\x80\x94 ok  \nz\n",
       "say(\"hi\") - ok", "say(\"yo\")", "say(\"yo\")\nz\n"},
      {"white space inside the line", "call( a, b )\n", "call(a,b)", "call(a)", "call(a)\n"},
      {"first of two occurrences", "x\nfoo\ny\nfoo\n", "foo", "bar", "x\nbar\ny\nfoo\n"},
      {"tab against four spaces", "if x:\n\tfoo\n\t    deeper\n", "    foo\n        deeper",
       "    bar\n        deeper2", "if x:\n\tbar\n\t    deeper2\n"},
      {"unindented search on indented lines", "    a1\n    a2\n", "a1\na2", "b1\n\nb2",
       "    b1\n    \n    b2\n"},
      {"bare bars stripped on retry", "alpha\nbeta\n", "| alpha", "| gamma", "gamma\nbeta\n"},
      // Shortening an ideographic-space indent by one byte would split the character.
      {"multi-byte indent never cut in half", "\xE3\x80\x80" "foo\n", " foo", "bar", "bar\n"},
  };
  for (auto const& c : cases) {
    auto r = edit(c.file, block(c.search, c.replace));
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    // Exact, fuzzy and retried matches give the same report, so only the file shows where the text
    // went.
    EXPECT_EQ(*r, "已成功应用所有 1 个块") << c.name;
    EXPECT_EQ(edited(), c.result) << c.name;
  }
}

// The prefix is stripped from both search and replace, so "12 | " does not reach the file, and its
// number decides between two equal matches.
TEST_F(Matching, LineNumberPrefixesGiveTheHint) {
  std::string file;
  for (int i = 1; i <= 20; ++i) file += (i == 3 || i == 12 ? std::string("foo") : "n" + std::to_string(i)) + "\n";
  auto r = edit(file, block("12 | foo", "12 | bar"));
  ASSERT_TRUE(r) << r.error().message;
  auto expected = file;
  expected.replace(expected.find("foo", expected.find("n11")), 3, "bar");
  EXPECT_EQ(edited(), expected);  // line 12, not the earlier line 3
}

// "abcd" gives the trigrams abc and bcd, "abce" gives abc and bce; one shared out of three
// distinct makes 1/3, reported as 33%. That fails when no threshold is passed but is enough for
// 0.3. The error also quotes the file's own text at the closest place.
TEST_F(Matching, OneDifferentWordFailsAtFullThreshold) {
  auto r = edit("abcd\n", block("abce", "xyz"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "所有块均应用失败:\n\n块1: ✗ 失败 (33% 相似度)\n\n已成功应用: 0/1\n"
            "\n最相似块 (33% 相似度) 对应的文件实际内容:\nabcd\n"
            "\n提示: 使用 read_file 获取最新文件内容后重试");
  EXPECT_EQ(edited(), "abcd\n");

  // A lower threshold lets the same block apply; a threshold above 1.0 lets nothing match.
  auto loose = edit("abcd\n", block("abce", "xyz"), 0.3);
  ASSERT_TRUE(loose) << loose.error().message;
  EXPECT_EQ(edited(), "xyz\n");
  auto strict = edit("abcd\n", block("abcd", "xyz"), 1.5);
  EXPECT_FALSE(strict);
}

// Two CRLF breaks against one LF turn the whole file to CRLF, including the break after c that the
// block did not touch. One of each is a tie, and LF wins it.
TEST_F(Matching, MajorityLineEndingWins) {
  auto crlf = edit("a\r\nb\r\nc\n", block("b", "B"));
  ASSERT_TRUE(crlf);
  EXPECT_EQ(edited(), "a\r\nB\r\nc\r\n");
  auto tie = edit("a\r\nb\n", block("b", "B"));
  ASSERT_TRUE(tie);
  EXPECT_EQ(edited(), "a\nB\n");
}

// One applied block is enough for the call to succeed, so a caller must read the report to learn
// that another failed. Equal search and replace texts fail even though "one" is in the file.
TEST_F(Matching, PartialSuccessWarns) {
  auto r = edit("one\ntwo\n", block("one", "one") + block("two", "2"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "[警告: 1 个块应用失败]\n块1: ✗ 失败 (搜索和替换内容相同)\n块2: ✓ 成功\n已成功应用: 1/2");
  EXPECT_EQ(edited(), "one\n2\n");
}

TEST_F(Matching, SearchEndingInAnEmptyLineReplacesOnlyWhatItMatched) {
  struct Case {
    std::string file, search, replace, result;
  };
  // In the third case foo and the empty line are both matched and replaced by bar alone, so two
  // lines become one. In the fourth the replacement brings its own empty line back.
  Case const cases[] = {
      // The line after "foo" is not blank: it stays, and no blank line is added.
      {"foo\nkeep\n", "foo\n", "bar\n", "bar\nkeep\n"},
      {"foo\nkeep\n", "foo\n", "bar", "bar\nkeep\n"},
      // The blank line is there: it is part of the match.
      {"foo\n\nkeep\n", "foo\n", "bar", "bar\nkeep\n"},
      {"foo\n\nkeep\n", "foo\n", "bar\n", "bar\n\nkeep\n"},
  };
  for (auto const& c : cases) {
    auto r = edit(c.file, block(c.search, c.replace));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(edited(), c.result) << c.file << " / " << c.replace;
  }
}

TEST_F(Overlaps, LaterBlockFailsInsteadOfGarbling) {
  struct Case {
    std::string name, diff, report, result;
  };
  // In the first case 2-5 shrinks by three lines, so 4-6 would shift to 1-3, which lies within the
  // file but covers X: a bounds check alone would not stop it. In the second, deleting five lines
  // shifts 3 to -2. In the third, 5-3 becomes 2-0 and fails as out of range, not as a reversed
  // range. In the last, 4 shifts to 3, right after X.
  Case const cases[] = {
      {"ranges overlap", line_block(2, 5, "X") + line_block(4, 6, "Y"),
       "[警告: 1 个块应用失败]\n块1: ✓ 成功（行号替换 2-5）\n块2: ✗ 失败 (与已应用的块范围重叠)\n已成功应用: 1/2",
       "L1\nX\nL6\nL7\nL8\nL9\nL10\n"},
      {"shifted start below 1", line_block(1, 5, "") + line_block(3, 4, "Y"),
       "[警告: 1 个块应用失败]\n块1: ✓ 成功（行号替换 1-5）\n块2: ✗ 失败 (行号越界)\n已成功应用: 1/2",
       "L6\nL7\nL8\nL9\nL10\n"},
      // The shifted end would be 0, which must not mean "to the end of the file".
      {"shifted end at 0", line_block(1, 3, "") + line_block(5, 3, "Y"),
       "[警告: 1 个块应用失败]\n块1: ✓ 成功（行号替换 1-3）\n块2: ✗ 失败 (行号越界)\n已成功应用: 1/2",
       "L4\nL5\nL6\nL7\nL8\nL9\nL10\n"},
      // Search blocks found only in what an earlier block wrote, or across lines it removed.
      {"search over written lines", line_block(2, 3, "X") + block("X\nL4", "W"),
       "[警告: 1 个块应用失败]\n块1: ✓ 成功（行号替换 2-3）\n块2: ✗ 失败 (与已应用的块范围重叠)\n已成功应用: 1/2",
       "L1\nX\nL4\nL5\nL6\nL7\nL8\nL9\nL10\n"},
      {"search across removed lines", line_block(3, 3, "") + block("L2\nL4", "W"),
       "[警告: 1 个块应用失败]\n块1: ✓ 成功（行号替换 3-3）\n块2: ✗ 失败 (与已应用的块范围重叠)\n已成功应用: 1/2",
       "L1\nL2\nL4\nL5\nL6\nL7\nL8\nL9\nL10\n"},
      {"adjacent ranges are fine", line_block(2, 3, "X") + line_block(4, 4, "Y"),
       "已成功应用所有 2 个块", "L1\nX\nY\nL5\nL6\nL7\nL8\nL9\nL10\n"},
  };
  for (auto const& c : cases) {
    auto r = edit(ten_lines(), c.diff);
    // The first block of each case applies, so the call succeeds and a collision shows only in the
    // report.
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(*r, c.report) << c.name;
    EXPECT_EQ(edited(), c.result) << c.name;
  }
}

}  // namespace
}  // namespace norvel::test
