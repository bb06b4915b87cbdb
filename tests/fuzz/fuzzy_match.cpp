// The fuzzy matcher over any file and search text (the input holds both, cut at its first NUL):
// scores stay within 0 and 1, a place lies in the searched window (an empty one included), ends
// within the file and its text is that place's lines, and a search made of the file's own lines
// is found exactly, no later than where it was taken from.
#include "builtin_tools/edit/fuzzy_match.hpp"
#include "fuzz_check.hpp"

#include <string>
#include <vector>

using namespace norvel;

namespace {

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (true) {
    auto const nl = text.find('\n', from);
    lines.emplace_back(text.substr(from, nl - from));
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  return lines;
}

std::string join(std::vector<std::string> const& lines, std::size_t from, std::size_t count) {
  std::string out;
  for (std::size_t k = from; k < from + count; ++k) {
    if (k != from) out += '\n';
    out += lines[k];
  }
  return out;
}

void check_result(tools::MatchResult const& r, std::vector<std::string> const& lines, std::string_view search,
                  std::size_t start, std::size_t end) {
  fuzz::check(r.score >= 0.0 && r.score <= 1.0, "a score outside 0 to 1", std::to_string(r.score));
  if (r.place < 0) return;
  auto const place = static_cast<std::size_t>(r.place);
  auto const count = tools::search_line_count(search);
  // The scan starts at the window's middle and goes down no further than its start, so an empty
  // window still has its start as a candidate.
  bool const in_window = place >= start && (place < end || place == start);
  fuzz::check(in_window, "a place outside the window", std::to_string(place));
  fuzz::check(place + count <= lines.size(), "a place that runs past the last line", std::to_string(place));
  fuzz::check(r.text == join(lines, place, count), "a place's text is not its lines", r.text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view const input = fuzz::as_text(data, size);
  auto const cut = input.find('\0');
  std::string_view const file = input.substr(0, cut);
  std::string_view const search = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  auto const lines = split_lines(file);

  double const self = tools::block_similarity(search, search);
  fuzz::check(self == 0.0 || self == 1.0, "a text scores neither 0 nor 1 against itself", std::to_string(self));
  fuzz::check(tools::block_similarity(file, search) >= 0.0 && tools::block_similarity(file, search) <= 1.0,
              "a similarity outside 0 to 1");
  check_result(tools::find_best_match(lines, search, 0, lines.size()), lines, search, 0, lines.size());
  std::size_t const start = size % (lines.size() + 1);
  std::size_t const end = start + (size / 3) % (lines.size() + 2);
  check_result(tools::find_best_match(lines, search, start, end), lines, search, start, end);

  // A run of the file's own lines, chosen by the search text's size.
  if (lines.size() >= 2) {
    std::size_t const from = search.size() % lines.size();
    std::size_t const count = 1 + search.size() % std::min<std::size_t>(4, lines.size() - from);
    std::string const taken = join(lines, from, count);
    if (!taken.empty() && !taken.ends_with('\n') && tools::search_line_count(taken) == count) {
      auto const r = tools::find_best_match(lines, taken, 0, lines.size());
      fuzz::check(r.score == 1.0 && r.place >= 0 && static_cast<std::size_t>(r.place) <= from,
                  "the file's own lines are not found exactly", taken);
      fuzz::check(r.text.find(taken) != std::string::npos, "an exact place does not hold the search", r.text);
    }
  }
  return 0;
}
