// What is known of a session's output text without reading it: its totals, counted as the
// replies count them, and how many lines lie before each block of it, so that a line is found
// by reading one block. Kept by the writer as it writes, saved beside the file when it is done,
// or made again by one pass over the file.
#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::terminal {

struct OutputCounts {
  std::uint64_t bytes = 0;
  std::uint64_t newlines = 0;
  // Characters of all lines (Unicode scalar values); line breaks (a line feed, with a carriage
  // return right before it) are not counted.
  std::uint64_t chars = 0;
  bool open_line = false;  // the text ends inside a line
  // Lines as the replies count them: a line feed ends one, a final one starts none.
  std::uint64_t lines() const { return newlines + (open_line ? 1 : 0); }
  bool operator==(OutputCounts const&) const = default;
};

class OutputIndex {
 public:
  static constexpr std::uint64_t kBlockBytes = 64 * 1024;

  // Text appended at the end.
  void add(std::string_view text);
  OutputCounts const& counts() const { return counts_; }

  // Where line `number` (1-based) begins, as the block it begins in: its first byte and the
  // line feeds before it. The line begins in that block or right at its end. Needs
  // 1 <= number <= lines().
  struct Start {
    std::uint64_t offset = 0;
    std::uint64_t newlines = 0;
  };
  Start block_before_line(std::uint64_t number) const;

  // "bytes newlines chars open carriage-return modified-time" and the blocks' counts, one text
  // line each; read back only for a file of exactly that size and time.
  std::string serialize(std::int64_t modified) const;
  static std::optional<OutputIndex> parse(std::string_view text, std::uint64_t size, std::int64_t modified);

  bool operator==(OutputIndex const&) const = default;

 private:
  OutputCounts counts_;
  bool ends_in_cr_ = false;  // its last byte is a carriage return, counted as a character
  // Line feeds before each block's first byte: [0] is 0, [i] those before i * kBlockBytes.
  std::vector<std::uint64_t> block_newlines_{0};
};

// The file's modification time in nanoseconds, as serialize takes it.
std::optional<std::int64_t> modified_time(std::filesystem::path const& file);

// One pass over the file, in blocks: its index, or an error when it cannot be read or is not
// UTF-8 text.
Result<OutputIndex> index_file(std::filesystem::path const& file);

}  // namespace norvel::terminal
