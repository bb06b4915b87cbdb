// Captures what the program logs through spdlog's default logger, for tests that compare lines.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace norvel::test {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) {
    previous_ = spdlog::default_logger();
    logger_ = std::make_shared<spdlog::logger>("capture", sink_);
    logger_->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger_);
  }
  // spdlog's free functions log through a raw pointer to the default logger, so a thread of the
  // code under test may still be inside this logger after the swap: it is kept alive to the end
  // of the process.
  ~LogCapture() {
    spdlog::set_default_logger(previous_);
    static std::mutex retired_mutex;
    static auto* retired = new std::vector<std::shared_ptr<spdlog::logger>>();
    std::lock_guard lock(retired_mutex);
    retired->push_back(std::move(logger_));
  }
  LogCapture(LogCapture const&) = delete;
  LogCapture& operator=(LogCapture const&) = delete;

  // Messages (without layout) in the order they were logged.
  std::vector<std::string> lines() const { return sink_->lines(); }
  bool contains(std::string const& needle) const {
    for (auto const& l : lines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  std::string joined() const {
    std::string out;
    for (auto const& l : lines()) out += l + "\n";
    return out;
  }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> lines() const {
      std::lock_guard lock(copy_mutex_);
      return lines_;
    }

   protected:
    void sink_it_(spdlog::details::log_msg const& msg) override {
      std::lock_guard lock(copy_mutex_);
      lines_.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}

   private:
    mutable std::mutex copy_mutex_;
    std::vector<std::string> lines_;
  };

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace norvel::test
