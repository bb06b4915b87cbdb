#include "mcp/detail/line_reader.hpp"

#include <algorithm>

namespace norvel::mcp::detail {

boost::asio::awaitable<Result<std::optional<std::string>>> LineReader::next_line() {
  std::size_t scanned = 0;
  while (true) {
    auto const lf = pending_.find('\n', scanned);
    if (lf != std::string::npos) {
      std::string line;
      if (lf + 1 == pending_.size()) {
        // The line is all there is: its buffer becomes the line instead of being copied.
        line = std::move(pending_);
        pending_.clear();
        line.pop_back();
      } else {
        line.assign(pending_, 0, lf);
        pending_.erase(0, lf + 1);
      }
      if (line.size() > buffer_.size()) last_long_ = line.size();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      co_return std::optional<std::string>(std::move(line));
    }
    if (ended_) {
      if (pending_.empty()) co_return std::optional<std::string>();
      std::string line = std::move(pending_);
      pending_.clear();
      co_return std::optional<std::string>(std::move(line));
    }
    scanned = pending_.size();
    // A line longer than one read is likely about as long as the last such line: room for that at
    // once spares the copies of a buffer that doubles its way up.
    if (pending_.size() >= buffer_.size()) {
      if (pending_.capacity() - pending_.size() < buffer_.size())
        pending_.reserve(std::max(pending_.capacity() * 2, last_long_ + buffer_.size()));
      // The rest of the line, and the next ones like it, then come without a wait of the writer
      // and a wake-up of ours for every pipeful.
      source_.hold_at_once(pending_.size() * 2);
    }
    auto n = co_await source_.read_some(buffer_);
    if (!n) co_return n.error();
    if (*n == 0)
      ended_ = true;
    else
      pending_.append(buffer_.data(), *n);
  }
}

}  // namespace norvel::mcp::detail
