/*
 * Applies edit blocks one at a time to a file's lines and keeps score. A block with a line number
 * and a blank search replaces that range; any other is located by its text, trying the hinted
 * line, then a similarity search, then a comparison without white space, then a search with
 * prefixes stripped. Both routes refuse overlaps with earlier edits and finish through the same
 * replacement step, which updates the running line offset and the list of changed ranges. Blocks
 * must arrive from top to bottom, since that single offset is added to each later header.
 */
#include "builtin_tools/edit/detail/edit_session.hpp"

#include "builtin_tools/edit/apply_search_replace.hpp"
#include "builtin_tools/edit/detail/exact_search.hpp"
#include "builtin_tools/edit/detail/fuzzy_scan.hpp"
#include "builtin_tools/edit/fuzzy_match.hpp"
#include "builtin_tools/text/text_utils.hpp"
#include "builtin_tools/text/unicode_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>

namespace norvel::tools::detail {
namespace {

// How far around a line-number hint the block is looked for.
constexpr LineNo kHintSlack = 40;

// Digits are collected from the lowest up and reversed at the end. A negative value is never
// negated as a whole, only digit by digit, so even the smallest LineNo does not overflow.
std::string to_text(LineNo v) {
  if (v == 0) return "0";
  bool const negative = v < 0;
  std::string digits;
  while (v != 0) {
    auto const d = static_cast<int>(v % 10);
    digits += static_cast<char>('0' + (negative ? -d : d));
    v /= 10;
  }
  if (negative) digits += '-';
  return {digits.rbegin(), digits.rend()};
}

// A hint taken from a read_file prefix: the text before the first bar, digits with an optional "+".
std::optional<std::uint64_t> prefix_hint(std::string_view search) {
  // A first line "  12| int x;" gives 12. An empty prefix, a non-digit or a number beyond 64 bits
  // gives no hint.
  auto first_line = search.substr(0, search.find('\n'));
  auto const t = trim_unicode(first_line.substr(0, first_line.find('|')));
  std::string_view digits = t;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    auto const d = static_cast<std::uint64_t>(ch - '0');
    // Tested before multiplying, so that value * 10 + d cannot wrap around.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// An empty replacement means deletion and must give zero lines; split_lf would give one empty
// line.
std::vector<std::string> split_or_none(std::string_view text) {
  if (text.empty()) return {};
  return split_lf(text);
}

}  // namespace

// Yields one more line than there are line feeds: "a\n" becomes "a" and "", and empty text becomes
// a single empty line.
std::vector<std::string> split_lf(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto const nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Truncates, so a near miss is not rounded up to a full match: 0.999 gives 99.
std::uint32_t whole_percent(double score) {
  double const v = std::trunc(score * 100.0);
  // Written as a negation so that NaN also ends up as 0.
  if (!(v > 0.0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

EditSession::EditSession(std::string_view content, double threshold) : lines_(content), threshold_(threshold) {}

// Each path through `apply` ends in one call of either this or `succeed`, so the two counters add
// up to the number of report lines.
void EditSession::fail(std::string line) {
  report_.push_back(std::move(line));
  ++failures_;
}

void EditSession::succeed(std::string line) {
  report_.push_back(std::move(line));
  ++successes_;
}

bool EditSession::overlaps_earlier_block(std::size_t first, std::size_t count) const {
  for (auto const& c : changes_) {
    if (c.written > 0 ? first < c.at + c.written && c.at < first + count : first < c.at && c.at < first + count)
      return true;
  }
  return false;
}

void EditSession::replace_lines(std::size_t first, std::size_t count, std::vector<std::string> with) {
  std::size_t const written = with.size();
  offset_ += static_cast<LineNo>(written) - static_cast<LineNo>(count);
  // Changes after the replaced lines move with them; none lies inside, since overlaps are refused.
  for (auto& c : changes_) {
    if (c.at >= first + count) c.at = c.at + written - count;
  }
  changes_.push_back({first, written});
  lines_.replace(first, count, std::move(with));
}

// `index` is the block's position in the diff, so the report numbers blocks as they were written
// and not as they were sorted.
void EditSession::apply(std::size_t index, EditBlock const& block) {
  std::size_t const number = index + 1;
  auto search = unescape_markers(block.search);
  auto replace = unescape_markers(block.replace);
  // Zero means that the block has no line header; real line numbers start at 1.
  LineNo const first = block.start_line != 0 ? static_cast<LineNo>(block.start_line) + offset_ : 0;
  // Earlier blocks removed the lines this header points at; the block cannot be placed.
  if (block.start_line != 0 && first < 1) return fail(fmt::format("块{}: ✗ 失败 (行号越界)", number));
  // With no text to look for, the header alone decides. A blank search without a header goes to
  // the text search instead.
  if (is_blank(search) && first != 0) return apply_line_range(number, first, block, replace);
  apply_search(number, first, std::move(search), std::move(replace));
}

void EditSession::apply_line_range(std::size_t number, LineNo first, EditBlock const& block,
                                   std::string const& replace) {
  auto const n_lines = static_cast<LineNo>(lines_.size());
  // A header without an end line reaches to the end of the file.
  LineNo last = n_lines;
  if (block.end_line != 0) {
    last = static_cast<LineNo>(block.end_line) + offset_;
    if (last < 1) return fail(fmt::format("块{}: ✗ 失败 (行号越界)", number));
  }
  if (first > last) {
    return fail(fmt::format("块{}: ✗ 失败 (起始行 {} 大于结束行 {})", number, to_text(first),
                            to_text(last)));
  }
  if (last > n_lines) return fail(fmt::format("块{}: ✗ 失败 (行号越界)", number));
  auto const from = static_cast<std::size_t>(first - 1);
  auto const count = static_cast<std::size_t>(last - first + 1);
  if (overlaps_earlier_block(from, count))
    return fail(fmt::format("块{}: ✗ 失败 (与已应用的块范围重叠)", number));
  replace_lines(from, count, split_or_none(replace));
  // The numbers shown are already shifted by earlier blocks, so they can differ from the header's.
  succeed(fmt::format("块{}: ✓ 成功（行号替换 {}-{}）", number, to_text(first), to_text(last)));
}

void EditSession::apply_search(std::size_t number, LineNo hint, std::string search,
                               std::string replace) {
  // Prefixes are removed when the replacement has them too or is blank. Otherwise the replacement
  // gives no sign that the numbers are display prefixes and not file text.
  if (has_line_number_prefixes(search) &&
      (has_line_number_prefixes(replace) || is_blank(replace))) {
    // The header takes precedence; a prefix serves as the hint only when there is none.
    if (hint == 0) {
      if (auto h = prefix_hint(search)) hint = static_cast<LineNo>(*h);
    }
    search = strip_line_number_prefixes(search, false);
    replace = strip_line_number_prefixes(replace, false);
  }
  // Compared after stripping, so blocks that differ merely in their prefixes count as unchanged.
  if (search == replace) return fail(fmt::format("块{}: ✗ 失败 (搜索和替换内容相同)", number));
  if (search.empty()) return fail(fmt::format("块{}: ✗ 失败 (搜索内容为空)", number));

  auto s_lines = split_lf(search);
  auto r_lines = split_or_none(replace);
  std::size_t const n = s_lines.size();
  auto const lines = lines_.lines();
  std::size_t const n_lines = lines.size();
  auto const n_wide = static_cast<LineNo>(n_lines);

  std::optional<std::size_t> place;
  std::size_t covered = n;  // file lines the match was compared against
  std::size_t ws = 0, we = n_lines;
  // A hint whose block would run past the end of the file is ignored, and the whole file is
  // searched.
  if (hint != 0 && hint + static_cast<LineNo>(n) - 1 <= n_wide) {
    auto const at = static_cast<std::size_t>(hint - 1);
    // The hinted place is tried first, so that among repeated passages the one the hint names wins
    // over an equal or better match elsewhere.
    if (block_similarity(join_lines(lines, at, n), search) >= threshold_) place = at;
    // For hint 100 and 5 search lines, the window runs from index 59 up to, but not including,
    // 145, clipped to the file.
    ws = static_cast<std::size_t>(std::max<LineNo>(0, hint - 1 - kHintSlack));
    we = static_cast<std::size_t>(std::min<LineNo>(n_wide, hint + static_cast<LineNo>(n) + kHintSlack));
  }

  MatchResult window_match;
  if (!place) {
    window_match = detail::find_best_match(lines_, search, ws, we);
    if (window_match.place >= 0 && window_match.score >= threshold_) {
      place = static_cast<std::size_t>(window_match.place);
      covered = search_line_count(search);
    }
  }
  // The white-space blind comparison stands for a score of 1.0, so it is held to the threshold too:
  // above 1.0 nothing may match.
  if (!place && threshold_ <= 1.0) {
    // The search lines are stripped once here, not again at each candidate position.
    std::vector<std::string> bare_search;
    bare_search.reserve(n);
    for (auto const& l : s_lines) bare_search.push_back(remove_whitespace(l));
    auto const stop = std::min(n_lines, we);
    // The first position at which every line agrees wins. The start must lie in the window, but
    // the block may extend beyond it as long as it fits in the file.
    for (std::size_t p = ws; p < stop && p + n <= n_lines && !place; ++p) {
      bool all = true;
      for (std::size_t j = 0; j < n && all; ++j) all = equals_without_whitespace(lines[p + j], bare_search[j]);
      if (all) place = p;
    }
  }
  if (!place) {
    auto const bare = strip_line_number_prefixes(search, true);
    if (!bare.empty()) {
      auto const retry = detail::find_best_match(lines_, bare, ws, we);
      if (retry.place >= 0 && retry.score >= threshold_) {
        place = static_cast<std::size_t>(retry.place);
        covered = search_line_count(bare);
        // Search and replacement are both rebuilt without prefixes, so that the later indentation
        // is measured on real text.
        s_lines = split_lf(bare);
        r_lines = split_or_none(strip_line_number_prefixes(replace, true));
      }
    }
  }
  if (!place) {
    // The comparison is strict, so the earliest of equally close misses is kept. edit_text shows
    // it when no block succeeds.
    if (window_match.score > best_failed_score_) {
      best_failed_score_ = window_match.score;
      best_failed_text_ = window_match.text;
    }
    return fail(fmt::format("块{}: ✗ 失败 ({}% 相似度)", number, whole_percent(window_match.score)));
  }

  // The matcher does not count a search text's empty last line. That line belongs to the match
  // only when the file has a blank line there too; otherwise the replacement's own empty last
  // line goes with it, so no file line is replaced unseen and no blank line is added.
  if (covered < s_lines.size()) {
    // Searching for "a\nb\n" gives three lines but a match covering two. If the third file line is
    // blank it is replaced as well; if not, the empty last line is dropped from both sides.
    if (*place + covered < n_lines && is_blank(lines[*place + covered])) {
      covered = s_lines.size();
    } else {
      s_lines.pop_back();
      if (!r_lines.empty() && r_lines.back().empty()) r_lines.pop_back();
    }
  }
  if (overlaps_earlier_block(*place, covered))
    return fail(fmt::format("块{}: ✗ 失败 (与已应用的块范围重叠)", number));
  // Copied out before the replacement below changes the file's lines, since the new indentation is
  // taken from them.
  std::vector<std::string> matched(lines.begin() + static_cast<std::ptrdiff_t>(*place),
                                   lines.begin() + static_cast<std::ptrdiff_t>(*place + covered));
  replace_lines(*place, covered, reindent_replacement(matched, s_lines, r_lines));
  succeed(fmt::format("块{}: ✓ 成功", number));
}

}  // namespace norvel::tools::detail
