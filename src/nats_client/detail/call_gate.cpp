#include "nats_client/detail/call_gate.hpp"

#include "nats_client/timing.hpp"

#include <algorithm>

namespace norvel::cloud::detail {

CallGate::CallGate(CallLimits const& limits)
    : large_call_bytes_(limits.large_call_bytes),
      small_{limits.max_running, limits.max_running_bytes, limits.max_waiting, limits.max_waiting_bytes},
      large_{limits.max_large_running, limits.max_large_running_bytes, limits.max_large_waiting,
             limits.max_large_waiting_bytes} {}

// One call of a lane always runs, however large, so that a single request can never be refused.
bool CallGate::Lane::fits_running(std::size_t bytes) const {
  if (running == 0) return true;
  return running < max_running && bytes <= max_running_bytes - std::min(running_bytes, max_running_bytes);
}

CallGate::Admit CallGate::Lane::admit(Call& call) {
  auto const bytes = call.bytes();
  if (waiting.empty() && fits_running(bytes)) {
    ++running;
    running_bytes += bytes;
    return Admit::run;
  }
  if (waiting.size() < max_waiting && bytes <= max_waiting_bytes - std::min(waiting_bytes, max_waiting_bytes)) {
    waiting_bytes += bytes;
    waiting.push_back(std::move(call));
    return Admit::queued;
  }
  if (dropping) return Admit::dropped;
  dropping = true;
  return Admit::dropping;
}

std::vector<CallGate::Call> CallGate::Lane::finished(std::size_t bytes) {
  std::vector<Call> start;
  if (running > 0) --running;
  running_bytes -= std::min(running_bytes, bytes);
  while (!waiting.empty() && fits_running(waiting.front().bytes())) {
    auto const next = waiting.front().bytes();
    ++running;
    running_bytes += next;
    waiting_bytes -= next;
    start.push_back(std::move(waiting.front()));
    waiting.pop_front();
  }
  // A new report only once the queue has drained well below its limits, not at every call that
  // frees a place under a flood that goes on.
  if (dropping && waiting.size() <= max_waiting / 2 && waiting_bytes <= max_waiting_bytes / 2) dropping = false;
  return start;
}

CallGate::Admit CallGate::admit(Call& call) {
  bool const is_large = large(call.bytes());
  std::lock_guard lock(mutex_);
  return (is_large ? large_ : small_).admit(call);
}

std::vector<CallGate::Call> CallGate::finished(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  return (large(bytes) ? large_ : small_).finished(bytes);
}

}  // namespace norvel::cloud::detail
