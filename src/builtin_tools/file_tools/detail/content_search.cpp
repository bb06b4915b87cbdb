/*
 * Finds the matching lines of one text, counting them and keeping the first few. When the
 * expression has a required literal, search_text jumps between occurrences of it and runs the
 * matcher on those lines alone; otherwise it tests line after line. Both paths feed a Collector,
 * which writes into the result and says when to stop. A search cut short by time keeps the matches
 * gathered so far.
 */
#include "builtin_tools/file_tools/detail/content_search.hpp"

#include "builtin_tools/file_tools/detail/utf8.hpp"
#include "builtin_tools/text/unicode_text.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace norvel::tools::detail {
namespace {

constexpr std::size_t kShownChars = 100;
// 97 characters plus the three dots make exactly kShownChars.
constexpr std::size_t kCutChars = 97;
// The clock is asked about once per MiB, so shorter texts never ask it.
constexpr std::size_t kTimeCheckBytes = std::size_t{1} << 20;

// How common a byte is in source code and prose, higher is more common; the rarest byte of the
// required literal is the one worth scanning for.
std::array<unsigned char, 256> const& byte_commonness() {
  static std::array<unsigned char, 256> const table = [] {
    std::array<unsigned char, 256> t{};
    // The order of these fills matters, since later ones overwrite earlier: 'j' gets 160 and then
    // 20, 'Q' gets 90 and then 20.
    t.fill(40);
    for (int c = 0x80; c < 0x100; ++c) t[c] = 60;
    for (char c : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZ")) t[static_cast<unsigned char>(c)] = 90;
    for (char c : std::string_view("0123456789")) t[static_cast<unsigned char>(c)] = 120;
    for (char c : std::string_view("bcdfghjkmpuvwy")) t[static_cast<unsigned char>(c)] = 160;
    for (char c : std::string_view("_.,;:()=-\"'/")) t[static_cast<unsigned char>(c)] = 170;
    for (char c : std::string_view("etaoinsrl")) t[static_cast<unsigned char>(c)] = 220;
    for (char c : std::string_view("\n ")) t[static_cast<unsigned char>(c)] = 250;
    for (char c : std::string_view("qxzjQXZJ")) t[static_cast<unsigned char>(c)] = 20;
    return t;
  }();
  return table;
}

// Finds a fixed string by scanning for its rarest byte with memchr and comparing around it.
class LiteralFinder {
 public:
  // The needle must not be empty, and its characters must outlive the finder, which keeps a view.
  // On equal rank the earlier byte stays the anchor; in "size" it is the 'z' at index 2.
  explicit LiteralFinder(std::string_view needle) : needle_(needle) {
    auto const& rank = byte_commonness();
    for (std::size_t i = 1; i < needle.size(); ++i)
      if (rank[static_cast<unsigned char>(needle[i])] < rank[static_cast<unsigned char>(needle[anchor_])])
        anchor_ = i;
  }

  std::size_t find(std::string_view hay, std::size_t from) const {
    char const anchor = needle_[anchor_];
    // Starting at the anchor's offset keeps `at - anchor_` from falling below `from`: for "size"
    // from 0 the scan begins at 2, and a 'z' at 7 means a start at 5.
    std::size_t pos = from + anchor_;
    while (pos < hay.size()) {
      void const* hit = std::memchr(hay.data() + pos, anchor, hay.size() - pos);
      if (hit == nullptr) return std::string_view::npos;
      std::size_t const at = static_cast<char const*>(hit) - hay.data();
      std::size_t const start = at - anchor_;
      // The length test comes first so that memcmp never reads past the end of the text.
      if (start + needle_.size() <= hay.size() &&
          std::memcmp(hay.data() + start, needle_.data(), needle_.size()) == 0)
        return start;
      // Moves on by one byte only, as a true occurrence may overlap the failed one.
      pos = at + 1;
    }
    return std::string_view::npos;
  }

 private:
  std::string_view needle_;
  std::size_t anchor_ = 0;
};

class Collector {
 public:
  Collector(TextMatches& out, TextSearch const& how) : out_(out), how_(how) {}

  // True when the search may stop.
  bool add(std::size_t number, std::string_view line) {
    // The total goes on counting after `keep` lines are stored.
    ++out_.total;
    if (out_.first.size() < how_.keep) out_.first.push_back({number, shown_line_text(line)});
    return how_.existence_only;
  }

 private:
  TextMatches& out_;
  TextSearch const& how_;
};

std::string_view line_at(std::string_view text, std::size_t start, std::size_t end) {
  std::string_view line = text.substr(start, end - start);
  // Only a CR that precedes the LF is part of the break.
  if (end < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

void search_every_line(std::string_view text, LineMatcher& matcher, TextSearch const& how,
                       TextMatches& out) {
  Collector collect(out, how);
  std::size_t start = 0, number = 1, next_check = kTimeCheckBytes;
  while (start < text.size()) {
    // Time is checked between lines, so a single long line is finished before the search can end.
    if (start >= next_check) {
      next_check = start + kTimeCheckBytes;
      if (how.time_up && how.time_up()) {
        out.status = TextMatches::Status::timed_out;
        return;
      }
    }
    void const* nl = std::memchr(text.data() + start, '\n', text.size() - start);
    std::size_t const end = nl ? static_cast<char const*>(nl) - text.data() : text.size();
    if (matcher.matches(line_at(text, start, end)) && collect.add(number, line_at(text, start, end))) return;
    // After a last line without LF this passes the text size and ends the loop; after a final LF
    // it equals the size, so no empty extra line is tested.
    start = end + 1;
    ++number;
  }
}

// Only lines holding the literal can match, so the scan jumps from one occurrence to the next
// and counts the line breaks it passes over.
void search_literal_lines(std::string_view text, LineMatcher& matcher, std::string_view literal,
                          TextSearch const& how, TextMatches& out) {
  Collector collect(out, how);
  LiteralFinder const finder(literal);
  bool validated = false;
  // `number` is the number of the line that begins at `line_start`; the two must move together.
  std::size_t line_start = 0, number = 1, next_check = kTimeCheckBytes;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t const hit = finder.find(text, from);
    if (hit == std::string_view::npos) return;
    // Text that is not UTF-8 contributes nothing; checking it only once there is a candidate
    // keeps the common no-hit case to a single scan.
    if (!validated) {
      if (!is_valid_utf8_fast(text)) {
        out.status = TextMatches::Status::not_utf8;
        return;
      }
      validated = true;
    }
    number += static_cast<std::size_t>(std::count(text.begin() + line_start, text.begin() + hit, '\n'));
    std::string_view const before = text.substr(line_start, hit - line_start);
    std::size_t const last_break = before.rfind('\n');
    if (last_break != std::string_view::npos) line_start += last_break + 1;
    void const* nl = std::memchr(text.data() + hit, '\n', text.size() - hit);
    std::size_t const end = nl ? static_cast<char const*>(nl) - text.data() : text.size();
    std::string_view const line = line_at(text, line_start, end);
    // The literal is necessary but not sufficient, so the matcher still decides.
    if (matcher.matches(line) && collect.add(number, line)) return;
    if (end >= text.size()) return;
    // Resuming after the whole line keeps a line with several occurrences from being counted more
    // than once.
    line_start = from = end + 1;
    ++number;
    if (from >= next_check) {
      next_check = from + kTimeCheckBytes;
      if (how.time_up && how.time_up()) {
        out.status = TextMatches::Status::timed_out;
        return;
      }
    }
  }
}

}  // namespace

std::string shown_line_text(std::string_view line) {
  // A character takes at least one byte, so a line of at most 100 bytes needs no character count.
  if (line.size() <= kShownChars || count_scalar_values(line) <= kShownChars) return std::string(line);
  std::string cut(line.substr(0, prefix_bytes(line, kCutChars)));
  cut += "...";
  return cut;
}

TextMatches search_text(std::string_view text, LineMatcher& matcher, LineRegex const& regex,
                        TextSearch const& how) {
  TextMatches out;
  // On this path a text without the literal is reported as searched with no matches, even if it is
  // not UTF-8.
  if (!regex.required_literal().empty()) {
    search_literal_lines(text, matcher, regex.required_literal(), how, out);
    return out;
  }
  // Without a literal the matcher sees lines from the start, so validity has to be settled first.
  if (!is_valid_utf8_fast(text)) {
    out.status = TextMatches::Status::not_utf8;
    return out;
  }
  search_every_line(text, matcher, how, out);
  return out;
}

}  // namespace norvel::tools::detail
