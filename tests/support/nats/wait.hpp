// Waiting on a condition with a deadline instead of sleeping a fixed time.
#pragma once

#include <chrono>
#include <thread>

namespace norvel::test::nats {

// True as soon as `ready()` is; false when `timeout` passes first. Checks every few milliseconds.
template <class F>
bool wait_until(std::chrono::milliseconds timeout, F&& ready) {
  auto const deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace norvel::test::nats
