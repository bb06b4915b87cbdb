// Collects the connection events a client reports, for tests that wait on them in order.
#pragma once

#include "nats/event.hpp"
#include "nats/options.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace norvel::test::nats {

class EventLog {
 public:
  void add(norvel::nats::Event e) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
    changed_.notify_all();
  }
  std::vector<norvel::nats::Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // True once an event satisfies `match`; false after `timeout`.
  bool wait_for(std::function<bool(norvel::nats::Event const&)> const& match, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (auto const& e : events_)
        if (match(e)) return true;
      return false;
    });
  }
  // Descriptions of the events other than failed reconnection attempts, in order.
  std::vector<std::string> milestones() const {
    std::vector<std::string> out;
    for (auto const& e : events())
      if (e.kind != norvel::nats::EventKind::client_error) out.push_back(e.describe());
    return out;
  }

  static norvel::nats::EventCallback recorder(std::shared_ptr<EventLog> log) {
    return [log](norvel::nats::Event e) -> boost::asio::awaitable<void> {
      log->add(std::move(e));
      co_return;
    };
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<norvel::nats::Event> events_;
};

}  // namespace norvel::test::nats
