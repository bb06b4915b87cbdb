// Where the log worker puts finished lines.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace norvel::logging::detail {

class LineSink {
 public:
  using Line = std::pair<std::chrono::system_clock::time_point, std::string>;

  virtual ~LineSink() = default;
  // `when` is the time of the event; the sink may use it to choose its file.
  virtual void write(std::chrono::system_clock::time_point when, std::string_view line) = 0;
  // Lines in the order they were logged. A sink that can hand several to the disk at once does.
  virtual void write_lines(std::span<Line const> lines) {
    for (auto const& [when, line] : lines) write(when, line);
  }
};

}  // namespace norvel::logging::detail
