#include "mcp/detail/line_reader.hpp"

namespace norvel::mcp::detail {

boost::asio::awaitable<Result<std::optional<std::string>>> LineReader::next_line() {
  std::size_t scanned = 0;
  while (true) {
    auto const lf = pending_.find('\n', scanned);
    if (lf != std::string::npos) {
      std::string line = pending_.substr(0, lf);
      pending_.erase(0, lf + 1);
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
    auto n = co_await source_.read_some(buffer_);
    if (!n) co_return n.error();
    if (*n == 0)
      ended_ = true;
    else
      pending_.append(buffer_.data(), *n);
  }
}

}  // namespace norvel::mcp::detail
