// Where the log worker puts finished lines.
#pragma once

#include <chrono>
#include <string_view>

namespace norvel::logging::detail {

class LineSink {
 public:
  virtual ~LineSink() = default;
  // `when` is the time of the event; the sink may use it to choose its file.
  virtual void write(std::chrono::system_clock::time_point when, std::string_view line) = 0;
};

}  // namespace norvel::logging::detail
