// A console for tests: keeps the file monitor's stdout and stderr lines and lets a test wait for
// one.
#pragma once

#include "plugins/file_monitor/console.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace norvel::test {

class ConsoleCapture final : public plugins::Console {
 public:
  void out(std::string_view line) override { add(out_, line); }
  void err(std::string_view line) override { add(err_, line); }

  std::vector<std::string> out_lines() const {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::vector<std::string> err_lines() const {
    std::lock_guard lock(mutex_);
    return err_;
  }
  std::size_t count_out(std::string const& line) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(out_.begin(), out_.end(), line));
  }
  // Waits until standard output has held `line` at least `times` times.
  bool wait_for_out(std::string const& line, std::size_t times = 1,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return static_cast<std::size_t>(std::count(out_.begin(), out_.end(), line)) >= times;
    });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    out_.clear();
    err_.clear();
  }

 private:
  void add(std::vector<std::string>& to, std::string_view line) {
    {
      std::lock_guard lock(mutex_);
      to.emplace_back(line);
    }
    changed_.notify_all();
  }
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> out_;
  std::vector<std::string> err_;
};

}  // namespace norvel::test
