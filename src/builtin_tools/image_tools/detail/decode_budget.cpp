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
  static DecodeBudget budget(IMAGE_SMALL_DECODE_BUDGET);
  return budget;
}

DecodeBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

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
  bytes = std::min(bytes, capacity_);
  std::unique_lock lock(mutex_);
  std::uint64_t const ticket = next_ticket_++;
  changed_.wait(lock, [&] { return serving_ == ticket && in_use_ + bytes <= capacity_; });
  ++serving_;
  in_use_ += bytes;
  peak_ = std::max(peak_, in_use_);
  changed_.notify_all();
  return Lease(this, bytes);
}

void DecodeBudget::release(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    in_use_ -= bytes;
  }
  changed_.notify_all();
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
  return static_cast<std::size_t>(next_ticket_ - serving_);
}

}  // namespace norvel::tools::detail
