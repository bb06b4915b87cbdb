/*
 * Measures how alike two texts are and finds where a search block sits among a file's lines. Texts
 * are first normalised, then compared as sets of packed character sequences. find_best_match tries
 * the exact search first and falls back to the fuzzy scan when that yields no usable place.
 */
#include "builtin_tools/edit/fuzzy_match.hpp"

#include "builtin_tools/edit/detail/exact_search.hpp"
#include "builtin_tools/edit/detail/fuzzy_scan.hpp"
#include "builtin_tools/text/unicode_text.hpp"

#include <algorithm>

namespace norvel::tools {

std::string normalize_for_match(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t i = 0;
  while (i < text.size()) {
    auto const d = decode_utf8_at(text, i);
    auto const piece = text.substr(i, d.length);
    i += d.length;
    if (is_unicode_whitespace(d.value)) {
      // A run of white space is only remembered here and written before the next visible
      // character, so both ends are trimmed: "  a \n b " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out += ' ';
      pending_space = false;
    }
    switch (d.value) {
      case U'\u201C':
      case U'\u201D': out += '"'; break;
      case U'\u2018':
      case U'\u2019': out += '\''; break;
      case U'\u2026': out += "..."; break;
      case U'\u2013':
      case U'\u2014': out += '-'; break;
      default: out.append(piece);
    }
  }
  return out;
}

std::unordered_set<std::uint64_t> char_ngram_set(std::string_view text) {
  std::vector<char32_t> cps;
  cps.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto const d = decode_utf8_at(text, i);
    cps.push_back(d.value);
    i += d.length;
  }
  std::unordered_set<std::uint64_t> set;
  // Three or more characters give trigrams alone, two give three keys. A two-character text
  // therefore shares nothing with a longer one.
  if (cps.size() > 2) {
    set.reserve(cps.size());
    for (std::size_t k = 0; k + 2 < cps.size(); ++k)
      set.insert(detail::pack_trigram(cps[k], cps[k + 1], cps[k + 2]));
    return set;
  }
  if (cps.size() == 2) set.insert(detail::pack_pair(cps[0], cps[1]));
  for (auto c : cps) set.insert(detail::pack_single(c));
  return set;
}

double detail::similarity_of_normalized(std::string_view a, std::string_view b) {
  // Also settles two empty texts as equal, before the next line scores a single empty one 0.
  if (a == b) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  auto const lo = static_cast<double>(std::min(a.size(), b.size()));
  auto const hi = static_cast<double>(std::max(a.size(), b.size()));
  // Very uneven byte lengths skip the sets and stay below 0.15: 20 against 100 bytes scores 0.2 *
  // 0.5 = 0.1.
  if (2.0 * lo < hi && lo / hi < 0.3) return (lo / hi) * 0.5;
  auto const sa = char_ngram_set(a);
  auto const sb = char_ngram_set(b);
  std::size_t common = 0;
  auto const& small = sa.size() <= sb.size() ? sa : sb;
  auto const& large = sa.size() <= sb.size() ? sb : sa;
  for (auto k : small) common += large.count(k);
  // Shared keys are in both sizes, so they come off once: sets of 8 and 10 with 6 in common have a
  // union of 12 and score 0.5.
  auto const uni = sa.size() + sb.size() - common;
  if (uni == 0) return 1.0;
  return static_cast<double>(common) / static_cast<double>(uni);
}

double block_similarity(std::string_view candidate, std::string_view search) {
  // Without this, a blank candidate would score 1.0 against an empty search.
  if (search.empty()) return 0.0;
  return detail::similarity_of_normalized(normalize_for_match(candidate),
                                          normalize_for_match(search));
}

std::size_t search_line_count(std::string_view search) {
  // "a\nb" and "a\nb\n" both count 2, "\n" counts 1 and an empty text 0.
  std::size_t pieces = static_cast<std::size_t>(std::count(search.begin(), search.end(), '\n')) + 1;
  if (search.empty() || search.back() == '\n') --pieces;
  return pieces;
}

MatchResult find_best_match(std::span<std::string_view const> lines, std::string_view search,
                            std::size_t window_start, std::size_t window_end) {
  auto const c = search_line_count(search);
  // A hit whose `c` lines would run past the end of the file is not used.
  if (auto const place = detail::find_exact(lines, search, window_start, window_end);
      place && *place + c <= lines.size()) {
    return {1.0, static_cast<std::int64_t>(*place), detail::join_lines(lines, *place, c)};
  }
  return detail::fuzzy_scan(lines, search, window_start, window_end, c);
}

MatchResult find_best_match(std::vector<std::string> const& lines, std::string_view search,
                            std::size_t window_start, std::size_t window_end) {
  // The views borrow from `lines`; the result owns its text.
  std::vector<std::string_view> const views(lines.begin(), lines.end());
  return find_best_match(views, search, window_start, window_end);
}

}  // namespace norvel::tools
