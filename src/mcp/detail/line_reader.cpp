#include "mcp/detail/line_reader.hpp"

#include <algorithm>

namespace norvel::mcp::detail {

std::optional<std::string> LineReader::take_line(std::size_t lf) {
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
  return line;
}

boost::asio::awaitable<Result<void>> LineReader::read_more() {
  auto n = co_await source_.read_some(buffer_);
  if (!n) co_return n.error();
  if (*n == 0)
    ended_ = true;
  else
    pending_.append(buffer_.data(), *n);
  co_return ok();
}

boost::asio::awaitable<Result<std::optional<std::string>>> LineReader::next_line() {
  last_cut_ = false;
  std::size_t scanned = 0;
  while (true) {
    if (dropping_) {
      auto const lf = pending_.find('\n');
      if (lf != std::string::npos) {
        pending_.erase(0, lf + 1);
        dropping_ = false;
        scanned = 0;
        continue;
      }
      pending_.clear();
      if (ended_) co_return std::optional<std::string>();
      if (auto more = co_await read_more(); !more) co_return more.error();
      continue;
    }
    auto const lf = pending_.find('\n', scanned);
    if (lf != std::string::npos && lf <= max_line_) co_return take_line(lf);
    if (lf != std::string::npos || pending_.size() > max_line_) {
      std::string head(pending_, 0, max_line_);
      if (lf != std::string::npos) {
        pending_.erase(0, lf + 1);
      } else {
        // The memory the line took goes back at once, not when a later line replaces it.
        std::string().swap(pending_);
        dropping_ = true;
      }
      last_cut_ = true;
      co_return std::optional<std::string>(std::move(head));
    }
    if (ended_) {
      if (pending_.empty()) co_return std::optional<std::string>();
      std::string line = std::move(pending_);
      pending_.clear();
      co_return std::optional<std::string>(std::move(line));
    }
    scanned = pending_.size();
    // A line longer than one read is likely about as long as the last such line: room for that at
    // once spares the copies of a buffer that doubles its way up, within the limit of a line.
    if (pending_.size() >= buffer_.size()) {
      std::size_t const most = max_line_ == std::numeric_limits<std::size_t>::max() ? max_line_ : max_line_ + buffer_.size();
      if (pending_.capacity() - pending_.size() < buffer_.size())
        pending_.reserve(std::min(most, std::max(pending_.capacity() * 2, last_long_ + buffer_.size())));
      // The rest of the line, and the next ones like it, then come without a wait of the writer
      // and a wake-up of ours for every pipeful.
      source_.hold_at_once(std::min(most, pending_.size() * 2));
    }
    if (auto more = co_await read_more(); !more) co_return more.error();
  }
}

}  // namespace norvel::mcp::detail
