/*
 * Writes console lines to the process's standard streams, with one mutex shared by both of them.
 */
#include "plugins/file_monitor/console.hpp"

#include <cstdio>
#include <mutex>

namespace norvel::plugins {
namespace {

class StandardConsole final : public Console {
 public:
  void out(std::string_view line) override { write(stdout, line); }
  void err(std::string_view line) override { write(stderr, line); }

 private:
  void write(std::FILE* stream, std::string_view line) {
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
  }
  std::mutex mutex_;
};

}  // namespace

Console& standard_console() {
  // Never deleted, so code that still prints while the process exits finds it alive.
  static auto* console = new StandardConsole;
  return *console;
}

}  // namespace norvel::plugins
