#include "builtin_tools/edit/edit_blocks.hpp"
#include "edit_fixture.hpp"

namespace norvel::test {
namespace {

std::string const kNote =
    "\n[注: 已自动修复 {} 处不完整的 diff 标记{}。请在后续调用中输出标准的完整标记行（如 "
    "'>>>>>>> REPLACE'）]";

std::string note(int count, bool appended) {
  auto text = kNote;
  text.replace(text.find("{}"), 2, std::to_string(count));
  text.replace(text.find("{}"), 2, appended ? "（含结尾缺失的 '>>>>>>> REPLACE'）" : "");
  return text;
}

using MarkerPass = EditFileTest;

TEST_F(MarkerPass, TolerantMarkersAreRewrittenAndCounted) {
  struct Case {
    std::string diff;
    std::string report;
  };
  Case const cases[] = {
      {"<<<<< SEARCH\nfoo\n  =======\nbar\n>>>>>>> REPL", "已成功应用所有 1 个块" + note(3, false)},
      {"<<<<<<< SEARCH\nfoo\n=======\nbar", "已成功应用所有 1 个块" + note(1, true)},
      {" <<<<<<<<< SEARCH> \r\nfoo\r\n=======\r\nbar\r\n>>>>>>>\r\n", "已成功应用所有 1 个块" + note(2, false)},
      {"text before\n<<<<<<< SEARCH\nfoo\n=======\nbar\n>>>>>>> REPLACE\ntext after\n", "已成功应用所有 1 个块"},
  };
  for (auto const& c : cases) {
    auto r = edit("foo\n", c.diff);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.report) << c.diff;
    EXPECT_EQ(edited(), "bar\n") << c.diff;
  }
}

TEST_F(MarkerPass, StructuralErrorsNameTheLine) {
  struct Case {
    std::string diff;
    std::string error;
  };
  Case const cases[] = {
      {"intro\n=======\n", "ERROR: 第 2 行: 意外的 '======='，期望 '<<<<<<< SEARCH'"},
      {">>>>>>> REPLACE\n", "ERROR: 第 1 行: 意外的 '>>>>>>> REPLACE'，期望 '<<<<<<< SEARCH'"},
      {"<<<<<<< SEARCH\na\n<<<<<<< SEARCH\n", "ERROR: 第 3 行: 重复的 '<<<<<<< SEARCH'，期望 '======='"},
      {"<<<<<<< SEARCH\nfoo\n>>>>>>> REPLACE", "ERROR: 第 3 行: 意外的 '>>>>>>> REPLACE'，期望 '======='"},
      {"<<<<<<< SEARCH\na\n=======\n:start_line: 3\n>>>>>>> REPLACE", "ERROR: 第 4 行: :start_line: 不能出现在 REPLACE 部分"},
      {"<<<<<<< SEARCH\na\n=======\n  :end_line: 3\n", "ERROR: 第 4 行: :end_line: 不能出现在 REPLACE 部分"},
      {"<<<<<<< SEARCH\na\n=======\nb\n<<<<<<< SEARCH\n", "ERROR: 第 5 行: 意外的 '<<<<<<< SEARCH'，期望 '>>>>>>> REPLACE'"},
      {"<<<<<<< SEARCH\na\n=======\nb\n=======\n", "ERROR: 第 5 行: 重复的 '======='，期望 '>>>>>>> REPLACE'"},
      {"<<<<<<< SEARCH\nfoo", "ERROR: 意外的文件结束，期望 '======='"},
  };
  for (auto const& c : cases) {
    auto r = edit("a\nfoo\n", c.diff);
    ASSERT_FALSE(r) << c.diff;
    EXPECT_EQ(r.error().message, c.error) << c.diff;
    EXPECT_EQ(edited(), "a\nfoo\n");
  }
}

TEST_F(MarkerPass, DiffWithoutBlocksIsRejected) {
  std::string const expected =
      "无效的 diff 格式 - 未找到 <<<<<<< SEARCH / ======= / >>>>>>> REPLACE 块\n\n正确格式:\n"
      "<<<<<<< SEARCH\n:start_line: 行号（可选）\n-------\n[要查找的内容]\n=======\n"
      "[替换后的内容]\n>>>>>>> REPLACE";
  EXPECT_EQ(expected.size(), 216u);
  auto r = edit("foo\n", "just some text\n>>>>>>>REPLACE\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, expected);
}

TEST_F(MarkerPass, ContentLinesThatLookLikeMarkers) {
  struct Case {
    std::string file, diff, result;
  };
  Case const cases[] = {
      // Escaped header and separator lines are content, unescaped before use.
      {"a\n", "<<<<<<< SEARCH\na\n=======\n\\:start_line: 3\n>>>>>>> REPLACE", ":start_line: 3\n"},
      {"x\n=======\ny\n", block("x\n\\=======", "x\n\\<<<<<<< SEARCH"), "x\n<<<<<<< SEARCH\ny\n"},
      // A doubled backslash, or one before other text, is no escape: the line stays as written.
      {"a\n", block("a", "\\\\=======\n\\other"), "\\\\=======\n\\other\n"},
      // Without the space it is content in a search part, but it closes a replace part.
      {"p\n>>>>>>>REPLACE\n", block("p\n>>>>>>>REPLACE", "q"), "q\n"},
      {"p\n", "<<<<<<< SEARCH\np\n=======\nq\n>>>>>>>REPLACE\n", "q\n"},
      // An indented header is no header: it is the first search line.
      {" :start_line: 12\nz\n", "<<<<<<< SEARCH\n :start_line: 12\n=======\nw\n>>>>>>> REPLACE", "w\nz\n"},
  };
  for (auto const& c : cases) {
    auto r = edit(c.file, c.diff);
    ASSERT_TRUE(r) << c.diff << ": " << r.error().message;
    EXPECT_EQ(edited(), c.result) << c.diff;
  }
}

TEST_F(MarkerPass, HeadersAndBlockBoundaries) {
  // Full-width digits match the header pattern but are no number: the block has no start line and
  // searches for its (empty) text instead of replacing line 1.
  auto r = edit("a\nb\n", "<<<<<<< SEARCH\n:start_line: \xEF\xBC\x91\n=======\nX\n>>>>>>> REPLACE");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("块1: ✗ 失败 (搜索内容为空)"), std::string::npos) << r.error().message;

  // A closing marker directly followed by the next opening marker: two blocks.
  auto two = edit("a\nb\n", "<<<<<<< SEARCH\na\n=======\nA\n>>>>>>> REPLACE\n<<<<<<< SEARCH\nb\n=======\nB\n>>>>>>> REPLACE");
  ASSERT_TRUE(two) << two.error().message;
  EXPECT_EQ(*two, "已成功应用所有 2 个块");
  EXPECT_EQ(edited(), "A\nB\n");

  // Blank lines after the opening marker, the separator and the header belong to them.
  auto blank = edit("a\nb\nc\n", "<<<<<<< SEARCH\n\n:start_line: 2\n\n:end_line: 2\n-------\n=======\n\n\nB\n>>>>>>> REPLACE");
  ASSERT_TRUE(blank) << blank.error().message;
  EXPECT_EQ(edited(), "a\nB\nc\n");
}

// The cleaned diff ends without a line feed however the diff ends, so a second pass over it reads
// the same lines and gives it back unchanged.
TEST(MarkerPassText, CleanedDiffReadsBackAsItself) {
  struct Case {
    std::string diff;
    std::string cleaned;
  };
  std::string const block = "<<<<<<< SEARCH\na\n=======\nb\n>>>>>>> REPLACE";
  Case const cases[] = {
      {block + "\n", block},
      {block + "\n\n", block},
      {block + "\r\n\r\n\n", block},
      {block + "\n\r", block},
      {"\n\n" + block + "\n\ntail\n\n", "\n\n" + block + "\n\ntail"},
      {"<<<<<<< SEARCH\na\n=======\nb\n\n", "<<<<<<< SEARCH\na\n=======\nb\n\n>>>>>>> REPLACE"},
      {block + "\n \n", block + "\n "},
  };
  for (auto const& c : cases) {
    auto first = tools::run_marker_pass(c.diff);
    ASSERT_TRUE(first) << c.diff << ": " << first.error().message;
    EXPECT_EQ(first->cleaned, c.cleaned) << c.diff;
    auto second = tools::run_marker_pass(first->cleaned);
    ASSERT_TRUE(second) << c.diff << ": " << second.error().message;
    EXPECT_EQ(second->cleaned, first->cleaned) << c.diff;
    EXPECT_EQ(second->block_count, first->block_count) << c.diff;
    EXPECT_EQ(second->rewritten_markers, 0u) << c.diff;
    EXPECT_FALSE(second->appended_closing_marker) << c.diff;
  }
}

}  // namespace
}  // namespace norvel::test
