/*
 * Shares a fixed number of bytes among threads. acquire() queues a waiter and blocks until it is
 * admitted; the returned lease gives its bytes back through release(), which admits whoever fits
 * now. One mutex guards the counters and the queue, and a lease must not outlive its budget.
 */
#include "builtin_tools/image_tools/detail/decode_budget.hpp"

#include "builtin_tools/image_tools/image_codec.hpp"

#include <algorithm>
#include <utility>

namespace norvel::tools::detail {

DecodeBudget& DecodeBudget::process() {
  static DecodeBudget budget(IMAGE_DECODE_BUDGET);
  return budget;
}

DecodeBudget& DecodeBudget::small_pictures() {
  static DecodeBudget budget(IMAGE_SMALL_DECODE_BUDGET, 16);
  return budget;
}

DecodeBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

// The share held so far is released first; the emptied source then releases nothing in its
// destructor.
DecodeBudget::Lease& DecodeBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    if (budget_) budget_->release(bytes_);
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

DecodeBudget::Lease::~Lease() {
  if (budget_) budget_->release(bytes_);
}

void DecodeBudget::Lease::shrink_to(std::uint64_t bytes) {
  if (budget_ == nullptr || bytes >= bytes_) return;
  budget_->release(bytes_ - bytes);
  bytes_ = bytes;
}

DecodeBudget::Lease DecodeBudget::acquire(std::uint64_t bytes) {
  // Without the clamp a request above the capacity would never fit and would wait forever.
  bytes = std::min(bytes, capacity_);
  std::unique_lock lock(mutex_);
  // Lives on this thread's stack while the queue points to it; admission removes the pointer
  // before the wait can end.
  Waiter me{bytes};
  waiting_.push_back(&me);
  admit_waiting();
  changed_.wait(lock, [&] { return me.admitted; });
  return Lease(this, bytes);
}

void DecodeBudget::admit_waiting() {
  bool admitted = false;
  auto admit = [&](Waiter* w) {
    in_use_ += w->bytes;
    peak_ = std::max(peak_, in_use_);
    w->admitted = true;
    admitted = true;
  };
  while (!waiting_.empty() && in_use_ + waiting_.front()->bytes <= capacity_) {
    admit(waiting_.front());
    waiting_.pop_front();
    first_overtaken_ = 0;
  }
  // With 70 of 100 in use and 50 and 20 waiting, the 20 goes ahead and counts as one overtaking.
  for (auto it = waiting_.begin(); it != waiting_.end() && first_overtaken_ < overtakes_;) {
    if (it != waiting_.begin() && in_use_ + (*it)->bytes <= capacity_) {
      admit(*it);
      it = waiting_.erase(it);
      ++first_overtaken_;
    } else {
      ++it;
    }
  }
  // Wakes all waiters, since each waits for its own flag.
  if (admitted) changed_.notify_all();
}

void DecodeBudget::release(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  in_use_ -= bytes;
  admit_waiting();
}

std::uint64_t DecodeBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

std::uint64_t DecodeBudget::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

std::size_t DecodeBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

}  // namespace norvel::tools::detail
