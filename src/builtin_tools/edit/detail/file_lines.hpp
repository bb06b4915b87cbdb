// The lines of the file being edited: views into the text as read, and the lines blocks wrote.
#pragma once

#include "platform/large_pages.hpp"

#include <cstddef>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::tools::detail {

// Lines that stand one after the other in the file's text with one LF between each two, as one
// stretch of that text; `at` is where it starts in the lines joined by LF.
struct LineRun {
  char const* data;
  std::size_t size;
  std::size_t first_line;
  std::size_t at;
};

class FileLines {
 public:
  // Split at every LF, each line without the CRs at its end; a final LF yields a last, empty
  // line, an empty text one empty line. The lines view `text`, which must outlive them.
  explicit FileLines(std::string_view text);

  std::span<std::string_view const> lines() const { return lines_; }
  std::size_t size() const { return lines_.size(); }
  std::string_view operator[](std::size_t k) const { return lines_[k]; }
  std::size_t crlf_breaks() const { return crlf_; }
  std::size_t lf_breaks() const { return lf_; }

  // Lines [first, first + count) replaced by `with`.
  void replace(std::size_t first, std::size_t count, std::vector<std::string> with);

  // Lines [first, stop) as runs, in order: lines joined in the text by one LF make one run, any
  // other line is a run of its own. Empty when there would be more than `most` of them.
  std::vector<LineRun> runs(std::size_t first, std::size_t stop, std::size_t most) const;

  // The lines joined by `separator` (LF or CRLF), as pieces to be written one after the other.
  // Lines that stand in the text as read with that very break between them come out as one
  // piece, so an edit of a few lines writes the rest of the file straight from the text as read.
  std::vector<std::string_view> joined(std::string_view separator) const;

 private:
  // Lines [first, first + count) joined in the text by the same break, `break_size` bytes (one
  // for LF, two for CRLF), or, with 0, lines that stand each on their own: written by a block,
  // or followed in the text by some other break.
  struct Segment {
    std::size_t first;
    std::size_t count;
    unsigned char break_size;
  };
  // The index of the segment holding line k, after splitting one so that a segment starts there.
  std::size_t split_at(std::size_t k);

  // A file of a few hundred thousand lines holds megabytes of them.
  std::vector<std::string_view, platform::LargePageAllocator<std::string_view>> lines_;
  std::vector<Segment> segments_;    // in order, covering every line
  std::deque<std::string> written_;  // what the written lines view; a deque never moves them
  std::size_t crlf_ = 0;
  std::size_t lf_ = 0;
};

// The pieces as one text.
std::string concatenate(std::span<std::string_view const> pieces);

// Whether the pieces, one after the other, are byte for byte `text`.
bool same_text(std::span<std::string_view const> pieces, std::string_view text);

}  // namespace norvel::tools::detail
