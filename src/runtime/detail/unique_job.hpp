// A move-only, type-erased job with no arguments (std::function needs copyable targets).
#pragma once

#include <memory>
#include <utility>

namespace norvel::runtime::detail {

// Holds a callable on the heap behind a virtual call, so a job may own captures that can only be
// moved.
class UniqueJob {
 public:
  UniqueJob() = default;
  template <class F>
  explicit UniqueJob(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}

  explicit operator bool() const { return impl_ != nullptr; }
  // An empty job has no target to call, so test operator bool first.
  void operator()() { impl_->call(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : f(std::move(f)) {}
    void call() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

}  // namespace norvel::runtime::detail
