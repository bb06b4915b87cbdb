/*
 * Keeps the file as one view per line, plus segments that tell which neighbouring lines still
 * stand in the text with the same break between them. The constructor builds both in one pass;
 * replace changes both together, cutting segments with split_at, and keeps the new strings in
 * written_. runs and joined read the segments to hand out whole stretches of text instead of
 * single lines. Segments cover the lines in order, without gaps, and none is empty.
 */
#include "builtin_tools/edit/detail/file_lines.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace norvel::tools::detail {

FileLines::FileLines(std::string_view text) {
  lines_.reserve(text.size() / 32 + 1);
  char const* const begin = text.data();
  char const* const end = begin + text.size();
  char const* line_start = begin;
  // The segment being grown, kept in locals: this loop runs once per line of the file.
  Segment seg{0, 0, 0};
  unsigned char before = 0;  // the break before the line about to be added
  std::size_t crlf = 0, lf_only = 0;
  auto add_line = [&](char const* e) {
    lines_.emplace_back(line_start, static_cast<std::size_t>(e - line_start));
    // A segment of one line has no inner break yet, so it takes on an LF or a CRLF; a longer one
    // grows only by its own kind. In "a\nb\r\nc" lines a and b share a segment and c starts a new
    // one.
    if (before != 0 && (seg.count == 1 || seg.break_size == before)) {
      seg.break_size = before;
      ++seg.count;
    } else {
      if (seg.count != 0) segments_.push_back(seg);
      seg = Segment{lines_.size() - 1, 1, 0};
    }
  };
  auto on_break = [&](char const* lf) {
    char const* e = lf;
    if (e > line_start && e[-1] == '\r') {
      ++crlf;
      --e;
      while (e > line_start && e[-1] == '\r') --e;
    } else {
      ++lf_only;
    }
    add_line(e);
    // Two or more CRs before the LF give 0, which starts a new segment: such a break cannot be
    // copied as LF or as CRLF.
    before = lf - e == 0 ? 1 : lf - e == 1 ? 2 : 0;
    line_start = lf + 1;
  };
  char const* at = begin;
#if defined(__SSE2__)
  // Sixty-four bytes at a time, one bit per LF: most of a text is the inside of its lines.
  __m128i const lf = _mm_set1_epi8('\n');
  auto lf_bits = [&lf](char const* p) {
    return static_cast<std::uint64_t>(static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<__m128i const*>(p)), lf))));
  };
  for (; end - at >= 64; at += 64) {
    std::uint64_t mask = lf_bits(at) | lf_bits(at + 16) << 16 | lf_bits(at + 32) << 32 | lf_bits(at + 48) << 48;
    // The lowest bit is the earliest LF, so breaks come in text order, as on_break needs to move
    // line_start forward.
    while (mask != 0) {
      on_break(at + __builtin_ctzll(mask));
      mask &= mask - 1;
    }
  }
#endif
  for (; at < end; ++at)
    if (*at == '\n') on_break(at);
  char const* e = end;
  while (e > line_start && e[-1] == '\r') --e;
  add_line(e);
  segments_.push_back(seg);
  crlf_ = crlf;
  lf_ = lf_only;
}

// k may be one past the last line; the result is then the segment count, which replace uses as an
// end. Splitting {0, 10, 1} at 4 leaves {0, 4, 1} and {4, 6, 1} and returns 1.
std::size_t FileLines::split_at(std::size_t k) {
  auto it = std::upper_bound(segments_.begin(), segments_.end(), k,
                             [](std::size_t line, Segment const& s) { return line < s.first; });
  if (it == segments_.begin()) return 0;
  auto i = static_cast<std::size_t>(it - segments_.begin()) - 1;
  Segment& s = segments_[i];
  if (s.first == k) return i;
  if (k >= s.first + s.count) return i + 1;
  Segment const rest{k, s.first + s.count - k, s.break_size};
  s.count = k - s.first;
  segments_.insert(segments_.begin() + static_cast<std::ptrdiff_t>(i) + 1, rest);
  return i + 1;
}

void FileLines::replace(std::size_t first, std::size_t count, std::vector<std::string> with) {
  std::size_t const i = split_at(first);
  // This cut falls at or after the first one, so i stays valid.
  std::size_t const j = split_at(first + count);
  segments_.erase(segments_.begin() + static_cast<std::ptrdiff_t>(i), segments_.begin() + static_cast<std::ptrdiff_t>(j));
  // Adding before subtracting keeps the unsigned value from wrapping. With three lines replaced by
  // one, a segment at 10 moves to 8.
  for (std::size_t s = i; s < segments_.size(); ++s) segments_[s].first = segments_[s].first + with.size() - count;
  if (!with.empty()) segments_.insert(segments_.begin() + static_cast<std::ptrdiff_t>(i), Segment{first, with.size(), 0});

  auto const at = lines_.begin() + static_cast<std::ptrdiff_t>(first);
  auto const n = static_cast<std::ptrdiff_t>(count);
  auto const added = static_cast<std::ptrdiff_t>(with.size());
  // Shift what follows once, then fill the gap.
  if (added < n) {
    lines_.erase(at + added, at + n);
  } else if (added > n) {
    lines_.insert(at + n, static_cast<std::size_t>(added - n), std::string_view{});
  }
  // The insert may have moved the vector's storage, so the position is taken anew.
  auto slot = lines_.begin() + static_cast<std::ptrdiff_t>(first);
  for (auto& line : with) {
    written_.push_back(std::move(line));
    *slot++ = written_.back();
  }
}

std::vector<LineRun> FileLines::runs(std::size_t first, std::size_t stop, std::size_t most) const {
  std::vector<LineRun> out;
  auto it = std::upper_bound(segments_.begin(), segments_.end(), first,
                             [](std::size_t line, Segment const& s) { return line < s.first; });
  if (it != segments_.begin()) --it;
  auto add = [&](std::size_t a, std::size_t b) {
    if (out.size() == most) return false;
    char const* data = lines_[a].data();
    std::size_t const size = static_cast<std::size_t>(lines_[b - 1].data() + lines_[b - 1].size() - data);
    // Counts the LF that joins this run to the one before: after a run of 5 bytes at 0 the next
    // starts at 6.
    std::size_t const where = out.empty() ? 0 : out.back().at + out.back().size + 1;
    out.push_back({data, size, a, where});
    return true;
  };
  for (; it != segments_.end() && it->first < stop; ++it) {
    std::size_t const a = std::max(it->first, first);
    std::size_t const b = std::min(it->first + it->count, stop);
    if (a >= b) continue;
    if (it->break_size == 1) {
      if (!add(a, b)) return {};
    } else {
      // CRLF lines go singly too, since a stretch of them would carry CRs that the lines joined by
      // LF do not have.
      for (std::size_t k = a; k < b; ++k)
        if (!add(k, k + 1)) return {};
    }
  }
  return out;
}

std::vector<std::string_view> FileLines::joined(std::string_view separator) const {
  std::vector<std::string_view> out;
  std::size_t const kept_break = separator == "\n" ? 1 : separator == "\r\n" ? 2 : 0;
  for (std::size_t s = 0; s < segments_.size(); ++s) {
    Segment const& seg = segments_[s];
    if (s > 0) out.push_back(separator);
    std::size_t const last = seg.first + seg.count - 1;
    // Without the test for 0, another separator would match segments of break size 0, whose lines
    // need not be adjacent in memory.
    if (kept_break != 0 && seg.break_size == kept_break) {
      // The lines with their breaks as they stand in the text.
      char const* data = lines_[seg.first].data();
      out.emplace_back(data, static_cast<std::size_t>(lines_[last].data() + lines_[last].size() - data));
      continue;
    }
    for (std::size_t k = seg.first; k <= last; ++k) {
      if (k > seg.first) out.push_back(separator);
      out.push_back(lines_[k]);
    }
  }
  return out;
}

std::string concatenate(std::span<std::string_view const> pieces) {
  std::size_t total = 0;
  for (auto p : pieces) total += p.size();
  std::string out;
  out.reserve(total);
  for (auto p : pieces) out.append(p);
  return out;
}

bool same_text(std::span<std::string_view const> pieces, std::string_view text) {
  std::size_t total = 0;
  for (auto p : pieces) total += p.size();
  if (total != text.size()) return false;
  std::size_t at = 0;
  for (auto p : pieces) {
    if (p.empty()) continue;
    // An untouched stretch still views the text at this very place and needs no byte comparison;
    // the equal totals keep memcmp inside the text.
    if (p.data() != text.data() + at && std::memcmp(p.data(), text.data() + at, p.size()) != 0) return false;
    at += p.size();
  }
  return true;
}

}  // namespace norvel::tools::detail
