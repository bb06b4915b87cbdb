// The working state of one edit: the file lines, what the blocks applied so far changed, and the
// running report.
#pragma once

#include "builtin_tools/edit/detail/file_lines.hpp"
#include "builtin_tools/edit/edit_blocks.hpp"
#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::tools::detail {

// Line numbers are shifted by a signed offset and may come from 64-bit headers; a wider type
// keeps that arithmetic exact.
using LineNo = __int128;

std::vector<std::string> split_lf(std::string_view text);

class EditSession {
 public:
  // The lines view the file's text, which must outlive the session.
  EditSession(std::string_view content, double threshold);

  // Applies one block (index is its 0-based place in the diff) and adds its report line.
  void apply(std::size_t index, EditBlock const& block);

  FileLines const& lines() const { return lines_; }
  std::vector<std::string> const& report() const { return report_; }
  std::size_t successes() const { return successes_; }
  std::size_t failures() const { return failures_; }
  double best_failed_score() const { return best_failed_score_; }
  std::string const& best_failed_text() const { return best_failed_text_; }

 private:
  void apply_line_range(std::size_t number, LineNo first, EditBlock const& block,
                        std::string const& replace);
  void apply_search(std::size_t number, LineNo hint, std::string search, std::string replace);
  // True when [first, first + count) holds a line an earlier block wrote, or spans a place where
  // an earlier block removed lines: the two blocks overlap in the original file.
  bool overlaps_earlier_block(std::size_t first, std::size_t count) const;
  void replace_lines(std::size_t first, std::size_t count, std::vector<std::string> with);
  void fail(std::string line);
  void succeed(std::string line);

  // What one applied block left, in today's line indices: the `written` lines from `at` on, or
  // with none written the seam at `at` where it removed lines.
  struct Change {
    std::size_t at;
    std::size_t written;
  };

  FileLines lines_;
  std::vector<Change> changes_;
  double threshold_;
  LineNo offset_ = 0;
  std::vector<std::string> report_;
  std::size_t successes_ = 0;
  std::size_t failures_ = 0;
  double best_failed_score_ = 0.0;
  std::string best_failed_text_;
};

std::uint32_t whole_percent(double score);

// An edit's outcome before it is joined into one text: the new text as pieces to be written one
// after the other, which view the content the edit was given and the lines the session holds.
struct EditedText {
  std::vector<std::string_view> pieces;
  std::string report;
  std::unique_ptr<EditSession> session;
};

// apply_search_replace_blocks without the joined copy; `content` must outlive the result.
Result<EditedText> edit_text(std::string_view content, std::string_view diff, double threshold);

}  // namespace norvel::tools::detail
