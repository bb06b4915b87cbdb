/*
 * Turns the text of a SEARCH/REPLACE diff into blocks in two steps. A line-by-line state machine
 * first checks the marker order and rewrites near-miss markers to one exact form; a single regex
 * then runs over that cleaned text and captures the line numbers and both bodies. The block count
 * of the first step travels with the cleaned text, and the second step fails when its own count
 * differs. Unescaping is a separate call that parse_diff does not make, so block texts leave here
 * with their backslashes.
 */
#include "builtin_tools/edit/edit_blocks.hpp"

#include "builtin_tools/text/pcre_regex.hpp"
#include "builtin_tools/text/unicode_text.hpp"

#include <array>

namespace norvel::tools {
namespace {

// A macro because the patterns below are built by joining adjacent string literals, which a
// constant could not do.
#define WS NORVEL_RE_WS

// Tested against a trimmed line: five to nine '<' pass, so "<<<<< SEARCH>" opens a block while
// "<<<< SEARCH" stays ordinary text.
Regex const& search_marker_re() {
  static Regex const re("^<{5,9} SEARCH>?$");
  return re;
}
// The strict form serves to report a misplaced closing marker; a shortened one such as ">>>>>>>
// REP" inside the search part stays content.
Regex const& replace_marker_re() {
  static Regex const re("^>{5,9} REPLACE$");
  return re;
}
// Used just inside the replace part, where the word may be cut short or absent: ">>>>>>> REPL" and
// a bare ">>>>>" both close the block.
Regex const& loose_replace_marker_re() {
  static Regex const re("^>{5,9}" WS "*(?:REPLACE|REPLAC|REPLA|REPL|REP|RE|R)?$");
  return re;
}
// Groups 1 and 2 are the line numbers, 3 and 4 the two texts. The texts are lazy, so each ends at
// the first marker that fits, and the one line break before that marker stays outside the group:
// "a\nb\n=======" gives "a\nb". An unescaped "-------" as first content line is taken as the
// header's end and lost from the text.
Regex const& edit_block_re() {
  static Regex const re(
      "(?m)(?:^|\\n)<<<<<<< SEARCH>?" WS "*\\n"
      "(?::start_line:" WS "*(\\d+)" WS "*\\n)?"
      "(?::end_line:" WS "*(\\d+)" WS "*\\n)?"
      "(?:-------" WS "*\\n)?"
      "([\\s\\S]*?)(?:\\n)?(?:^=======" WS "*\\n)"
      "([\\s\\S]*?)(?:\\n)?(?:^>>>>>>> REPLACE)(?:\\n|$)");
  return re;
}

struct Unescape {
  Regex re;
  std::string_view replacement;
};
// Each rule drops one backslash at a line start. What remains begins with the marker itself, so no
// later rule touches that line again, and a line starting with two backslashes matches none of
// them.
std::array<Unescape, 6> const& unescape_rules() {
  static std::array<Unescape, 6> const rules{{
      {Regex("(?m)^\\\\<<<<<<<"), "<<<<<<<"},
      {Regex("(?m)^\\\\======="), "======="},
      {Regex("(?m)^\\\\>>>>>>>"), ">>>>>>>"},
      {Regex("(?m)^\\\\-------"), "-------"},
      {Regex("(?m)^\\\\:end_line:"), ":end_line:"},
      {Regex("(?m)^\\\\:start_line:"), ":start_line:"},
  }};
  return rules;
}

#undef WS

// These spellings must agree with the literals in edit_block_re, which accepts no other marker
// length.
constexpr std::string_view kSearch = "<<<<<<< SEARCH";
constexpr std::string_view kSeparator = "=======";
constexpr std::string_view kReplace = ">>>>>>> REPLACE";

// A line number must be plain ASCII digits that fit 64 bits; anything else means "no number".
std::uint64_t parse_line_number(std::string_view digits) {
  // 0 stands for "none given", so an explicit 0 in the diff reads the same as a missing number.
  if (digits.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    auto const d = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying, so nothing wraps: after 1844674407370955161 a digit 5 still fits
    // as UINT64_MAX, while a 6 gives 0.
    if (value > (UINT64_MAX - d) / 10) return 0;
    value = value * 10 + d;
  }
  return value;
}

}  // namespace

Result<MarkerPassResult> run_marker_pass(std::string_view diff) {
  enum class State { outside, search, replace };
  State state = State::outside;
  MarkerPassResult out;
  // Holds views into `diff` or of the marker constants; no text is copied until the final join.
  std::vector<std::string_view> emitted;
  std::size_t n = 0;
  std::size_t start = 0;
  while (start < diff.size()) {
    auto const nl = diff.find('\n', start);
    auto const end = nl == std::string_view::npos ? diff.size() : nl;
    std::string_view line = diff.substr(start, end - start);
    start = nl == std::string_view::npos ? diff.size() : nl + 1;
    ++n;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The trimmed form is just for recognising markers. Content is emitted from `line`, so its
    // indentation and trailing blanks survive.
    auto const t = trim_unicode(line);

    // Compares the untrimmed line, so an indented marker counts as rewritten, but a CRLF ending
    // alone does not.
    auto emit_marker = [&](std::string_view canonical) {
      emitted.push_back(canonical);
      if (line != canonical) ++out.rewritten_markers;
    };
    switch (state) {
      case State::outside:
        if (t == kSeparator) return fail("ERROR: 第 {} 行: 意外的 '======='，期望 '<<<<<<< SEARCH'", n);
        if (replace_marker_re().is_match(t))
          return fail("ERROR: 第 {} 行: 意外的 '>>>>>>> REPLACE'，期望 '<<<<<<< SEARCH'", n);
        if (search_marker_re().is_match(t)) {
          emit_marker(kSearch);
          state = State::search;
        } else {
          // Text outside blocks is passed on; the block regex skips over it.
          emitted.push_back(line);
        }
        break;
      case State::search:
        if (search_marker_re().is_match(t))
          return fail("ERROR: 第 {} 行: 重复的 '<<<<<<< SEARCH'，期望 '======='", n);
        if (replace_marker_re().is_match(t))
          return fail("ERROR: 第 {} 行: 意外的 '>>>>>>> REPLACE'，期望 '======='", n);
        // The separator has no tolerance for length: eight '=' are content, not a marker.
        if (t == kSeparator) {
          emit_marker(kSeparator);
          state = State::replace;
        } else {
          emitted.push_back(line);
        }
        break;
      case State::replace:
        // Line-number headers are refused by prefix here, whereas in the search part they pass
        // through for the block regex to read.
        if (t.starts_with(":start_line:"))
          return fail("ERROR: 第 {} 行: :start_line: 不能出现在 REPLACE 部分", n);
        if (t.starts_with(":end_line:"))
          return fail("ERROR: 第 {} 行: :end_line: 不能出现在 REPLACE 部分", n);
        if (search_marker_re().is_match(t))
          return fail("ERROR: 第 {} 行: 意外的 '<<<<<<< SEARCH'，期望 '>>>>>>> REPLACE'", n);
        if (t == kSeparator) return fail("ERROR: 第 {} 行: 重复的 '======='，期望 '>>>>>>> REPLACE'", n);
        if (loose_replace_marker_re().is_match(t)) {
          emit_marker(kReplace);
          ++out.block_count;
          state = State::outside;
        } else {
          emitted.push_back(line);
        }
        break;
    }
  }
  // A diff that ends inside the replace part still has both texts, so its closing marker is
  // supplied. Ending inside the search part leaves no replacement, and that is an error.
  if (state == State::replace) {
    emitted.push_back(kReplace);
    ++out.block_count;
    out.appended_closing_marker = true;
  } else if (state == State::search) {
    return fail("ERROR: 意外的文件结束，期望 '======='");
  }
  // Blank lines at the very end would join into a final line feed, which a second pass reads as
  // no line at all; the cleaned diff has none, so it reads back as itself.
  while (!emitted.empty() && emitted.back().empty()) emitted.pop_back();
  std::size_t total = 0;
  for (auto const l : emitted) total += l.size() + 1;
  out.cleaned.reserve(total);
  for (std::size_t i = 0; i < emitted.size(); ++i) {
    if (i) out.cleaned += '\n';
    out.cleaned += emitted[i];
  }
  return out;
}

Result<std::vector<EditBlock>> parse_edit_blocks(MarkerPassResult const& pass) {
  std::string_view const text = pass.cleaned;
  auto const matches = edit_block_re().find_all(text);
  if (matches.empty()) {
    return fail(
        "无效的 diff 格式 - 未找到 <<<<<<< SEARCH / ======= / >>>>>>> REPLACE 块\n\n正确格式:\n"
        "<<<<<<< SEARCH\n:start_line: 行号（可选）\n-------\n[要查找的内容]\n=======\n"
        "[替换后的内容]\n>>>>>>> REPLACE");
  }
  // One differing count stops the whole edit, before any block is returned.
  if (matches.size() != pass.block_count) {
    return fail(
        "内部一致性错误: 验证层识别出 {} 个 SEARCH/REPLACE 块，但解析层只匹配到 {} 个。\n"
        "为避免部分块被静默丢弃，本次未做任何修改。\n"
        "请检查 diff 中是否含未转义的 marker 行（<<<<<<< / ======= / >>>>>>> "
        "开头的内容行需转义为 \\<<<<<<< 等），或将 diff 拆分成多个更小的块后重试",
        pass.block_count, matches.size());
  }
  std::vector<EditBlock> blocks;
  blocks.reserve(matches.size());
  for (auto const& m : matches) {
    EditBlock b;
    b.start_line = parse_line_number(m.text(text, 1));
    b.end_line = parse_line_number(m.text(text, 2));
    // Copied, because the matches point into the cleaned text, which parse_diff drops on return.
    b.search = std::string(m.text(text, 3));
    b.replace = std::string(m.text(text, 4));
    blocks.push_back(std::move(b));
  }
  return blocks;
}

// An error from either step is handed on unchanged.
Result<ParsedDiff> parse_diff(std::string_view diff) {
  auto pass = run_marker_pass(diff);
  if (!pass) return pass.error();
  auto blocks = parse_edit_blocks(*pass);
  if (!blocks) return blocks.error();
  return ParsedDiff{std::move(*blocks), pass->rewritten_markers, pass->appended_closing_marker};
}

std::string unescape_markers(std::string_view text) {
  // Nearly every text holds no escape at all; skip the six passes then.
  if (text.find('\\') == std::string_view::npos) return std::string(text);
  std::string out(text);
  for (auto const& rule : unescape_rules()) out = rule.re.replace_all(out, rule.replacement);
  return out;
}

}  // namespace norvel::tools
