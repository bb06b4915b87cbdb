// Reading what a view or a reply shows of a session's output without reading the output whole:
// the lines of a window, found through the output's index, are read from the file and no more
// of them than the character budget can use, and a keyword is looked for in one pass that keeps
// only what can still be shown.
#pragma once

#include "common/result.hpp"
#include "ht_integration/output_files.hpp"
#include "ht_integration/output_index.hpp"
#include "ht_integration/tools/view_range.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace norvel::terminal {

// An output text as its index counts it: a file (read no further than the index goes, so that
// what its writer adds meanwhile is not looked at) or a text in memory.
class OutputSource {
 public:
  static OutputSource of_text(std::string text);
  static Result<OutputSource> of_file(std::filesystem::path const& file, OutputIndex index);
  OutputSource(OutputSource&&) noexcept;
  OutputSource& operator=(OutputSource&&) noexcept;
  ~OutputSource();

  OutputCounts const& counts() const { return index_.counts(); }
  OutputIndex const& index() const { return index_; }
  // Up to `size` bytes from `offset`, no further than the counted bytes.
  Result<std::string> read(std::uint64_t offset, std::size_t size) const;
  // Where line `number` (1-based, at most lines() + 1) begins; the counted bytes for the line
  // after the last.
  Result<std::uint64_t> line_start(std::uint64_t number) const;

 private:
  OutputSource() = default;
  OutputIndex index_;
  std::string text_;
  int fd_ = -1;
};

// At most this many lines are taken into one view or tail, however few characters they have (an
// output of empty lines costs no characters).
inline constexpr std::size_t kMaxTakenLines = 20'000;
// At most the first this many lines of an output take part in a view.
inline constexpr std::uint64_t kMaxViewLines = 10'000'000;

struct OutputView {
  std::uint64_t first = 0;  // the window's first and last line numbers, 0 and 0 when it is empty
  std::uint64_t last = 0;
  std::uint64_t window_count = 0;
  std::uint64_t matched = 0;  // with a keyword: the window's lines that hold it
  SelectedLines selected;
};

// The window of `range` (within the first kMaxViewLines lines), filtered by `keyword`, and the
// lines select_output_lines takes of it with `budget` (from the end for a tail).
Result<OutputView> view_output(OutputSource const& source, ViewRange const& range,
                               std::optional<std::string> const& keyword, std::size_t budget);

// What truncate_output_tail gives for the whole text, read from its end only.
Result<TailResult> output_tail(OutputSource const& source, std::size_t limit);

}  // namespace norvel::terminal
