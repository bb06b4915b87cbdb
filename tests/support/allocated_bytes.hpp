// How much heap memory the process holds, and the most it held while something ran: the
// sanitizer's own count under AddressSanitizer (memory it keeps in quarantine not included),
// else the C library's.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#define NORVEL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NORVEL_TEST_ASAN 1
#endif
#endif

#ifdef NORVEL_TEST_ASAN
// The sanitizer runtime's own count; declared here, as not every compiler ships its header.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace norvel::test {

inline std::size_t allocated_bytes() {
#ifdef NORVEL_TEST_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  auto const info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// Samples the heap every millisecond from its start until rise() is read.
class PeakAllocated {
 public:
  PeakAllocated() : baseline_(allocated_bytes()), peak_(baseline_), sampler_([this] { sample(); }) {}
  ~PeakAllocated() { stop(); }
  PeakAllocated(PeakAllocated const&) = delete;
  PeakAllocated& operator=(PeakAllocated const&) = delete;

  // The most the heap held above what it held at the start.
  std::size_t rise() {
    stop();
    return peak_ > baseline_ ? peak_ - baseline_ : 0;
  }

 private:
  void sample() {
    while (!done_) {
      peak_ = std::max(peak_.load(), allocated_bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void stop() {
    done_ = true;
    if (sampler_.joinable()) sampler_.join();
  }

  std::size_t baseline_;
  std::atomic<std::size_t> peak_;
  std::atomic<bool> done_{false};
  std::thread sampler_;
};

}  // namespace norvel::test
