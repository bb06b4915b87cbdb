// Line sinks for the log's tests: one that stalls until released, one that records.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/logging/detail/line_sink.hpp"

namespace norvel::logging::test {

using SysTime = std::chrono::system_clock::time_point;
using namespace std::chrono_literals;

// A sink that blocks in its first write until released.
class StalledSink final : public norvel::logging::detail::LineSink {
 public:
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
    std::vector<std::string> lines;
  };
  explicit StalledSink(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  void write(SysTime, std::string_view line) override {
    std::unique_lock l(s_->m);
    s_->entered = true;
    s_->cv.notify_all();
    s_->cv.wait(l, [&] { return s_->released; });
    s_->lines.emplace_back(line);
  }

 private:
  std::shared_ptr<Shared> s_;
};

// Keeps what it is given and how many hand-overs it took; the test waits on it.
class RecordingSink final : public norvel::logging::detail::LineSink {
 public:
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> lines;
    std::size_t handovers = 0;
    bool wait_for_lines(std::size_t n) {
      std::unique_lock l(m);
      return cv.wait_for(l, 20s, [&] { return lines.size() >= n; });
    }
    std::size_t count() {
      std::lock_guard l(m);
      return lines.size();
    }
  };
  explicit RecordingSink(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  void write(SysTime, std::string_view line) override { write_lines(std::vector<Line>{{SysTime{}, std::string(line)}}); }
  void write_lines(std::span<Line const> lines) override {
    std::lock_guard l(s_->m);
    ++s_->handovers;
    for (auto const& entry : lines) s_->lines.push_back(entry.second);
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace norvel::logging::test
