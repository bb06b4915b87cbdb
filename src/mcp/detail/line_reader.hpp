// Lines of any length from a child's pipe, without their line ending.
#pragma once

#include "common/result.hpp"
#include "platform/child_process.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace norvel::mcp::detail {

class LineReader {
 public:
  explicit LineReader(platform::AsyncPipeReader& source, std::size_t chunk = 8192) : source_(source), buffer_(chunk) {}

  // The next line (a final one without line feed included), nothing at the end of the stream,
  // or the read error. A carriage return before the line feed is dropped.
  boost::asio::awaitable<Result<std::optional<std::string>>> next_line();

 private:
  platform::AsyncPipeReader& source_;
  std::vector<char> buffer_;  // one read's room, kept from read to read
  std::string pending_;
  std::size_t last_long_ = 0;  // the size of the last line longer than one read
  bool ended_ = false;
};

}  // namespace norvel::mcp::detail
