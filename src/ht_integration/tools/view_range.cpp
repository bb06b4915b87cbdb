/*
 * Turns the range text of an output view into a window, words that window for the reply, and picks
 * the lines that fit a character budget. Parsing settles the bounds rules once, so a Lines range
 * has 1 <= start <= end, though end may lie past the output. Selection works on lines already
 * gathered and uses one visiting step for both directions, so head and tail follow the same budget
 * rules.
 */
#include "ht_integration/tools/view_range.hpp"

#include "common/utf8.hpp"
#include "ht_integration/detail/text_lines.hpp"

#include <algorithm>
#include <charconv>

namespace norvel::terminal {

namespace {

// Accepts digits with optional surrounding white space and one leading plus, which from_chars
// itself would refuse: " +12 " gives 12, while "", "-3" and "1x" fail. A number too large for 64
// bits fails through ec.
bool parse_line_number(std::string_view part, std::uint64_t& out) {
  part = common::trim_unicode(part);
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  auto const [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
  return ec == std::errc() && ptr == part.data() + part.size();
}

}  // namespace

Result<ViewRange> parse_view_range(std::string_view text) {
  std::string_view const t = common::trim_unicode(text);
  if (t == "tail" || t.empty()) return ViewRange{};
  if (t == "head") return ViewRange{ViewRange::Kind::Head};
  // The first dash splits the text: "5-10" gives 5 and 10, "-5" leaves an empty start and "5--3"
  // an end of "-3", both refused.
  auto const dash = t.find('-');
  if (dash == std::string_view::npos)
    return fail("无效的 range 参数: '{}'。支持: tail | head | N-M(行号区间)", t);
  std::uint64_t start = 0, end = 0;
  if (!parse_line_number(t.substr(0, dash), start) || !parse_line_number(t.substr(dash + 1), end))
    return fail("无效的 range 参数: '{}'，行号区间格式为 N-M（1-indexed）", t);
  if (start == 0 || end == 0) return fail("无效的 range 参数: '{}'，行号从 1 开始", t);
  if (start > end) return fail("无效的 range 参数: '{}'，起始行号大于结束行号", t);
  return ViewRange{ViewRange::Kind::Lines, start, end};
}

std::string describe_range(ViewRange const& range, std::uint64_t first, std::uint64_t last) {
  switch (range.kind) {
    case ViewRange::Kind::Tail: return "tail (从末尾按 5000 字符返回)";
    case ViewRange::Kind::Head: return "head (从开头按 5000 字符返回)";
    case ViewRange::Kind::Lines: return fmt::format("行号 {}-{} (实际 {}-{})", range.start, range.end, first, last);
  }
  return {};
}

SelectedLines select_output_lines(std::vector<NumberedLine> const& lines, bool from_end, std::size_t budget,
                                  std::size_t max_lines) {
  SelectedLines out;
  std::size_t used = 0;
  auto visit = [&](NumberedLine const& l) {
    if (out.lines.size() >= max_lines) {
      out.truncated = true;
      return false;
    }
    // When text is only a piece, the whole line's length decides whether it fits, so a piece is
    // never passed off as a complete line.
    std::size_t const n = l.chars == NumberedLine::kWholeText ? detail::char_count(l.text) : l.chars;
    if (used + n <= budget) {
      out.lines.push_back({l.number, std::string(l.text)});
      used += n;
      return true;
    }
    out.truncated = true;
    std::size_t const room = budget - used;
    // Three characters go to the dots, so four is the least room that still shows text. With a
    // budget of 10 and 4 used, room is 6: three characters plus "...". With 8 used, the line
    // becomes "..".
    if (room >= 4) {
      std::string piece = from_end ? "..." + std::string(detail::last_chars(l.text, room - 3))
                                   : std::string(detail::first_chars(l.text, room - 3)) + "...";
      out.lines.push_back({l.number, std::move(piece)});
      used += room;
    } else if (room >= 1) {
      out.lines.push_back({l.number, std::string(room, '.')});
      used += room;
    }
    return false;
  };
  if (from_end) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (!visit(*it)) break;
    // The walk went from the newest line back, so this restores ascending order.
    std::reverse(out.lines.begin(), out.lines.end());
  } else {
    for (auto const& l : lines)
      if (!visit(l)) break;
  }
  out.chars = used;
  return out;
}

}  // namespace norvel::terminal
