// Waits for a condition that other threads make true, with a deadline instead of a fixed sleep.
#pragma once

#include <chrono>
#include <thread>

namespace norvel::test {

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace norvel::test
