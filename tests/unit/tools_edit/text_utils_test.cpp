/*
 * Checks small text helpers with tables of inputs and exact outputs: finding and stripping
 * line-number prefixes, converting line breaks, describing a path and fetching a string argument.
 * The tests share no state and can run in any order. Recognition and stripping are tested apart,
 * since recognition judges a text as a whole while stripping leaves a line without a matching
 * prefix as it is.
 */
#include "builtin_tools/text/text_utils.hpp"
#include "builtin_tools/text/tool_args.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace norvel::tools {
namespace {

TEST(LineNumberPrefixes, RecognisedOnlyWhenEveryLineCarriesOne) {
  struct Case {
    std::string text;
    bool expected;
  };
  // Digits, white space and a single bar are required; text after the bar is not, so "3 |" counts.
  // A blank line in the middle makes the whole text fail, while a final line feed does not start
  // another line.
  Case const cases[] = {
      {"  1 | a\n  2 | b\n", true},
      {"1 | a\r\n2 | b", true},
      {"3 |", true},
      {"1 | a\nplain", false},
      {"", false},
      {"3 || x", false},
      {"3| x", false},
      {"1 | a\n\n2 | b", false},
      {"\xEF\xBC\x91 | a", true},  // U+FF11, a full-width one, is a Unicode decimal digit
      {"1\xE3\x80\x80| a", true},  // U+3000 is white space before the bar
  };
  for (auto const& c : cases) EXPECT_EQ(has_line_number_prefixes(c.text), c.expected) << c.text;
}

TEST(LineNumberPrefixes, StrippedLineByLine) {
  struct Case {
    std::string in;
    bool bare_pipe;
    std::string out;
  };
  // Without bare_pipe at most one space goes after the bar, so "12 |  foo" keeps its second space
  // as indentation. With it the number may be missing, but spacing is stricter: two spaces before
  // the bar or none after it leave the line alone.
  Case const cases[] = {
      {"  12 | foo", false, "foo"},
      {"12 |foo", false, "foo"},
      {"12 |  foo", false, " foo"},
      {"12 || foo", false, "12 || foo"},
      {"| foo", false, "| foo"},
      {"1 | a\r\n2 | b\r\n", false, "a\r\nb\r\n"},
      {"1 | a\n2 | b\n", false, "a\nb\n"},
      {"1 | a\n2 | b\r\n", false, "1 | a\n2 | b\r\n"},  // split at CRLF only: one piece keeps its LF
      {"12 | foo", true, "foo"},
      {"| foo", true, "foo"},
      {"12  | foo", true, "12  | foo"},
      {"12 |foo", true, "12 |foo"},
      {"", true, ""},
  };
  for (auto const& c : cases)
    EXPECT_EQ(strip_line_number_prefixes(c.in, c.bare_pipe), c.out) << c.in << " / " << c.bare_pipe;
}

TEST(LineEndings, ConvertedUniformly) {
  EXPECT_EQ(convert_line_endings("a\r\nb\rc\n", true), "a\nb\nc\n");
  EXPECT_EQ(convert_line_endings("a\r\nb\rc\n", false), "a\r\nb\r\nc\r\n");
  // The first CR stands alone and counts as one break, the CRLF after it as another, so three
  // bytes give two breaks, not three.
  EXPECT_EQ(convert_line_endings("\r\r\n", true), "\n\n");
  EXPECT_EQ(convert_line_endings("\r\r\n", false), "\r\n\r\n");
  EXPECT_EQ(convert_line_endings("plain", false), "plain");
}

// One flag fills both is_absolute and has_root, so this helper fits only paths where the two
// agree. work_dir is read here, so the current directory must not change between this call and the
// one it checks.
std::string diagnostics_for(std::string const& hex, size_t chars, size_t bytes, bool absolute,
                            size_t components) {
  return "  bytes_hex   : " + hex + "\n  char_count  : " + std::to_string(chars) +
         "\n  byte_count  : " + std::to_string(bytes) + "\n  is_absolute : " +
         (absolute ? "true" : "false") + "\n  has_root    : " + (absolute ? "true" : "false") +
         "\n  components  : " + std::to_string(components) +
         "\n  work_dir    : " + std::filesystem::current_path().string();
}

// Counts are taken from the path as written, before it is split: the third path has 13 bytes,
// repeated separators included, yet 5 components.
TEST(PathDiagnostics, DescribesThePathText) {
  EXPECT_EQ(path_diagnostics(""), diagnostics_for("[]", 0, 0, false, 0));
  // One CJK character: one scalar value, three bytes.
  EXPECT_EQ(path_diagnostics("\xE6\x96\x87"), diagnostics_for("[E6, 96, 87]", 1, 3, false, 1));
  // Root, "a", "b", ".." and "c"; repeated separators and an inner "." add nothing.
  EXPECT_EQ(path_diagnostics("/a//b/./../c/"),
            diagnostics_for("[2F, 61, 2F, 2F, 62, 2F, 2E, 2F, 2E, 2E, 2F, 63, 2F]", 13, 13, true, 5));
  // A leading "." counts; a drive-like prefix is an ordinary name here.
  EXPECT_EQ(path_diagnostics("./C:foo"), diagnostics_for("[2E, 2F, 43, 3A, 66, 6F, 6F]", 7, 7, false, 2));
}

// U+3000 counts as blank, so the check goes beyond ASCII white space, yet a usable value comes
// back untrimmed. A number, an absent key and an array in place of the object all yield the same
// missing-argument error.
TEST(RequireStringArg, ReportsMissingAndBlankArguments) {
  nlohmann::json const args = {{"name", "  x "}, {"blank", " \t\u3000"}, {"number", 5}};
  EXPECT_EQ(*require_string_arg(args, "name"), "  x ");
  EXPECT_EQ(require_string_arg(args, "blank").error().message, "参数 blank 不能为空字符串");
  EXPECT_EQ(require_string_arg(args, "number").error().message, "缺少必需参数: number");
  EXPECT_EQ(require_string_arg(args, "absent").error().message, "缺少必需参数: absent");
  EXPECT_EQ(require_string_arg(nlohmann::json::array(), "name").error().message, "缺少必需参数: name");
}

}  // namespace
}  // namespace norvel::tools
