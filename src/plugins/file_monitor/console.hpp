// Where the file monitor's console lines go: standard output and standard error, line by line.
#pragma once

#include <string_view>

namespace norvel::plugins {

// The poller, the executor and the commands print progress for a person watching the console;
// these lines are not log records. Tests hand in their own Console to read them back.
class Console {
 public:
  virtual ~Console() = default;
  virtual void out(std::string_view line) = 0;
  virtual void err(std::string_view line) = 0;
};

// Writes each line with a line feed to stdout or stderr and flushes it, one line at a time, so
// lines of concurrent pollers never mix within a line.
Console& standard_console();

}  // namespace norvel::plugins
