#include "nats_client/detail/call_gate.hpp"

#include "nats_client/timing.hpp"

#include <algorithm>

namespace norvel::cloud::detail {

CallGate::CallGate(CallLimits const& limits)
    : max_running_(limits.max_running),
      max_running_bytes_(limits.max_running_bytes),
      max_waiting_(limits.max_waiting),
      max_waiting_bytes_(limits.max_waiting_bytes) {}

// One call always runs, however large, so that a single request can never be refused.
bool CallGate::fits_running(std::size_t bytes) const {
  if (running_ == 0) return true;
  return running_ < max_running_ && bytes <= max_running_bytes_ - std::min(running_bytes_, max_running_bytes_);
}

CallGate::Admit CallGate::admit(Call& call) {
  auto const bytes = call.bytes();
  std::lock_guard lock(mutex_);
  if (waiting_.empty() && fits_running(bytes)) {
    ++running_;
    running_bytes_ += bytes;
    return Admit::run;
  }
  if (waiting_.size() < max_waiting_ && bytes <= max_waiting_bytes_ - waiting_bytes_) {
    waiting_bytes_ += bytes;
    waiting_.push_back(std::move(call));
    return Admit::queued;
  }
  if (dropping_) return Admit::dropped;
  dropping_ = true;
  return Admit::dropping;
}

std::vector<CallGate::Call> CallGate::finished(std::size_t bytes) {
  std::vector<Call> start;
  std::lock_guard lock(mutex_);
  if (running_ > 0) --running_;
  running_bytes_ -= std::min(running_bytes_, bytes);
  while (!waiting_.empty() && fits_running(waiting_.front().bytes())) {
    auto const next = waiting_.front().bytes();
    ++running_;
    running_bytes_ += next;
    waiting_bytes_ -= next;
    start.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
  }
  // A new report only once the queue has drained well below its limits, not at every call that
  // frees a place under a flood that goes on.
  if (dropping_ && waiting_.size() <= max_waiting_ / 2 && waiting_bytes_ <= max_waiting_bytes_ / 2)
    dropping_ = false;
  return start;
}

}  // namespace norvel::cloud::detail
