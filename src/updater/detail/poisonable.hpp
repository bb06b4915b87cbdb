// A value behind its own mutex that remembers when a locked section ended by an exception.
#pragma once

#include <exception>
#include <mutex>
#include <type_traits>
#include <utility>

namespace norvel::updater::detail {

// Once a section fails while holding the lock the slot is broken: readers get the initial value,
// writes are dropped, and `with` reports the break to its caller instead of running.
template <class T>
class Poisonable {
 public:
  explicit Poisonable(T initial = T{}) : value_(std::move(initial)) {}

  // Runs f(value) under the lock; false (and f not run) when the slot is broken. An exception
  // from f breaks the slot and propagates.
  template <class F>
  bool with(F&& f) {
    std::lock_guard lock(mutex_);
    if (broken_) return false;
    try {
      std::forward<F>(f)(value_);
    } catch (...) {
      broken_ = true;
      throw;
    }
    return true;
  }

  // A copy of the value, or `fallback` when the slot is broken.
  T read_or(T fallback) {
    T out = std::move(fallback);
    with([&](T& v) { out = v; });
    return out;
  }

  void write(T value) {
    with([&](T& v) { v = std::move(value); });
  }

 private:
  std::mutex mutex_;
  bool broken_ = false;
  T value_;
};

}  // namespace norvel::updater::detail
