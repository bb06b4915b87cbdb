// The exact step of the block search: the first occurrence of the search text in the window's
// lines joined by LF, found where the lines stand in the file's text whenever it can be.
#include "builtin_tools/edit/detail/exact_search.hpp"

#include "builtin_tools/edit/detail/fuzzy_scan.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace norvel::tools::detail {
namespace {

// Past this many separate runs of lines the window is joined into one copy instead: stitching
// the text around every seam would cost more than the copy.
constexpr std::size_t kMaxRuns = 64;

std::size_t find_in(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  void const* hit = memmem(hay.data(), hay.size(), needle.data(), needle.size());
  return hit ? static_cast<std::size_t>(static_cast<char const*>(hit) - hay.data()) : std::string_view::npos;
}

// Bytes [from, to) of the joined window.
std::string window_part(std::vector<LineRun> const& runs, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t r = 0; r < runs.size() && from < to; ++r) {
    LineRun const& run = runs[r];
    std::size_t const end = run.at + run.size;
    if (from < end) {
      std::size_t const take = std::min(end, to) - from;
      out.append(run.data + (from - run.at), take);
      from += take;
    }
    if (from == end && from < to && r + 1 < runs.size()) {
      out += '\n';
      ++from;
    }
  }
  return out;
}

std::size_t line_at(std::span<std::string_view const> lines, std::vector<LineRun> const& runs, std::size_t stop,
                    std::size_t pos) {
  // The run holding the position, or ending right before it on the LF that follows it.
  std::size_t r = 0;
  while (r + 1 < runs.size() && runs[r + 1].at <= pos) ++r;
  LineRun const& run = runs[r];
  auto const address = reinterpret_cast<std::uintptr_t>(run.data) + (pos - run.at);
  std::size_t const last = r + 1 < runs.size() ? runs[r + 1].first_line : stop;
  std::size_t lo = run.first_line, hi = last;  // the last line starting at or before `address`
  while (hi - lo > 1) {
    std::size_t const mid = lo + (hi - lo) / 2;
    if (reinterpret_cast<std::uintptr_t>(lines[mid].data()) <= address) lo = mid; else hi = mid;
  }
  return lo;
}

std::optional<std::size_t> find_in_copy(std::span<std::string_view const> lines, std::string_view search,
                                        std::size_t ws, std::size_t stop) {
  std::string window;
  std::vector<std::size_t> starts;
  starts.reserve(stop - ws);
  std::size_t total = 0;
  for (auto k = ws; k < stop; ++k) total += lines[k].size() + 1;
  window.reserve(total);
  for (auto k = ws; k < stop; ++k) {
    if (k != ws) window += '\n';
    starts.push_back(window.size());
    window += lines[k];
  }
  std::size_t const pos = find_in(window, search);
  if (pos == std::string_view::npos) return std::nullopt;
  auto const line = std::upper_bound(starts.begin(), starts.end(), pos) - starts.begin() - 1;
  return ws + static_cast<std::size_t>(line);
}

}  // namespace

std::optional<std::size_t> find_exact(std::span<std::string_view const> lines, std::string_view search,
                                      std::size_t ws, std::size_t we) {
  std::size_t const stop = std::min(lines.size(), we);
  if (ws >= stop) return std::nullopt;
  if (search.empty()) return ws;
  return find_in_copy(lines, search, ws, stop);
}

std::optional<std::size_t> find_exact(FileLines const& file, std::string_view search, std::size_t ws,
                                      std::size_t we) {
  auto const lines = file.lines();
  std::size_t const stop = std::min(lines.size(), we);
  if (ws >= stop) return std::nullopt;
  if (search.empty()) return ws;
  auto const runs = file.runs(ws, stop, kMaxRuns);
  if (runs.empty()) return find_in_copy(lines, search, ws, stop);
  std::size_t const total = runs.back().at + runs.back().size;
  // A long search text copies up to twice its length around each seam: past the window's own
  // size the one copy of the window is cheaper.
  if ((runs.size() - 1) * 2 * search.size() > total) return find_in_copy(lines, search, ws, stop);
  for (std::size_t r = 0; r < runs.size(); ++r) {
    LineRun const& run = runs[r];
    // Found inside a run, it begins before anything that crosses the seam after the run.
    if (std::size_t const p = find_in({run.data, run.size}, search); p != std::string_view::npos)
      return line_at(lines, runs, stop, run.at + p);
    if (r + 1 == runs.size()) break;
    // What crosses the seam: the text around the LF after this run, as far as the search reaches.
    std::size_t const seam = run.at + run.size;
    std::size_t const from = seam + 1 >= search.size() ? seam + 1 - search.size() : 0;
    std::size_t const to = std::min(total, seam + search.size());
    std::string const around = window_part(runs, from, to);
    // Its first occurrence begins after the seam when none covers it.
    if (std::size_t const p = find_in(around, search); p != std::string_view::npos && from + p <= seam)
      return line_at(lines, runs, stop, from + p);
  }
  return std::nullopt;
}

MatchResult find_best_match(FileLines const& file, std::string_view search, std::size_t window_start,
                            std::size_t window_end) {
  auto const lines = file.lines();
  auto const c = search_line_count(search);
  if (auto const place = find_exact(file, search, window_start, window_end); place && *place + c <= lines.size())
    return {1.0, static_cast<std::int64_t>(*place), join_lines(lines, *place, c)};
  return fuzzy_scan(lines, search, window_start, window_end, c);
}

}  // namespace norvel::tools::detail
