// The memory that picture decodes may hold at once, shared by every decode of the process.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace norvel::tools::detail {

// Decodes take their share before they allocate and give it back when done; one that does not
// fit beside the others waits, first come first served, so a large decode is not starved by a
// stream of small ones. A budget may let a later share that fits go ahead of the first waiting
// one, at most `overtakes` times while that one waits: then nothing overtakes it any more.
class DecodeBudget {
 public:
  explicit DecodeBudget(std::uint64_t capacity, std::uint32_t overtakes = 0)
      : capacity_(capacity), overtakes_(overtakes) {}
  DecodeBudget(DecodeBudget const&) = delete;
  DecodeBudget& operator=(DecodeBudget const&) = delete;

  // IMAGE_DECODE_BUDGET, for the whole process.
  static DecodeBudget& process();
  // IMAGE_SMALL_DECODE_BUDGET: small pictures' own way in, so they never queue behind large
  // ones; and one that fits goes ahead of one that waits for room, up to 16 times.
  static DecodeBudget& small_pictures();

  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();

    // Gives back what the lease holds beyond `bytes`.
    void shrink_to(std::uint64_t bytes);
    std::uint64_t bytes() const { return bytes_; }
    DecodeBudget* budget() const { return budget_; }

   private:
    friend class DecodeBudget;
    Lease(DecodeBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    DecodeBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  // Blocks until `bytes` fit; at most the capacity (callers check their limit first).
  Lease acquire(std::uint64_t bytes);

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t in_use() const;
  std::uint64_t peak() const;  // the most ever held at once
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::uint64_t bytes;
    bool admitted = false;
  };
  void release(std::uint64_t bytes);
  void admit_waiting();  // with the mutex held

  std::uint64_t const capacity_;
  std::uint32_t const overtakes_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t in_use_ = 0;
  std::uint64_t peak_ = 0;
  std::deque<Waiter*> waiting_;        // in arrival order
  std::uint32_t first_overtaken_ = 0;  // how often the first of them was
};

}  // namespace norvel::tools::detail
