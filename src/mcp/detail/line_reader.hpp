// Lines of a child's pipe, without their line ending, each at most a stated size.
#pragma once

#include "common/result.hpp"
#include "platform/child_process.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace norvel::mcp::detail {

class LineReader {
 public:
  // A line longer than `max_line` bytes is handed over as its first `max_line` bytes as soon as
  // that much has come, and the rest of it, up to its line feed, is read and dropped: what a
  // child writes costs at most `max_line` plus one read of memory here.
  explicit LineReader(platform::AsyncPipeReader& source, std::size_t chunk = 8192,
                      std::size_t max_line = std::numeric_limits<std::size_t>::max())
      : source_(source), buffer_(chunk), max_line_(max_line) {}

  // The next line (a final one without line feed included), nothing at the end of the stream,
  // or the read error. A carriage return before the line feed is dropped.
  boost::asio::awaitable<Result<std::optional<std::string>>> next_line();

  // Whether the line last handed over was cut at the limit.
  bool last_cut() const { return last_cut_; }
  // Whether bytes after the last line handed over are held already, so that the next line may
  // come without a read.
  bool buffered() const { return !pending_.empty(); }

 private:
  std::optional<std::string> take_line(std::size_t lf);
  boost::asio::awaitable<Result<void>> read_more();

  platform::AsyncPipeReader& source_;
  std::vector<char> buffer_;  // one read's room, kept from read to read
  std::string pending_;
  std::size_t max_line_;
  std::size_t last_long_ = 0;  // the size of the last line longer than one read
  bool ended_ = false;
  bool dropping_ = false;  // inside the rest of a line that was cut
  bool last_cut_ = false;
};

}  // namespace norvel::mcp::detail
