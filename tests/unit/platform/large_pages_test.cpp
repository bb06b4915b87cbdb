// Large blocks: handed out, given back and handed out again without losing a byte of any block
// still in use, and without keeping more of a reused block than was asked for.
#include "platform/large_pages.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace pf = norvel::platform;

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

bool mapped(void const* at) {
  auto const page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  auto* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(at) & ~(page - 1));
  return ::msync(start, page, MS_ASYNC) == 0 || errno != ENOMEM;
}

// Every `stride`th byte and the last are `c`.
bool filled(char const* p, std::size_t n, char c, std::size_t stride = 4093) {
  for (std::size_t i = 0; i < n; i += stride)
    if (p[i] != c) return false;
  return p[n - 1] == c;
}

TEST(LargeBlocks, GivenBackBlocksServeLaterOnesWithoutTouchingThoseInUse) {
  auto* a = static_cast<char*>(pf::allocate_bytes(8 * kMiB));
  auto* b = static_cast<char*>(pf::allocate_bytes(8 * kMiB + 3));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % pf::kLargeBlock, 0u);
  std::memset(a, 'a', 8 * kMiB);
  std::memset(b, 'b', 8 * kMiB + 3);
  pf::free_bytes(a, 8 * kMiB);

  // A smaller block is cut from the one given back; what lies past it goes back to the system.
  auto* c = static_cast<char*>(pf::allocate_bytes(3 * kMiB));
  EXPECT_EQ(c, a);
  EXPECT_FALSE(mapped(a + 5 * kMiB));
  std::memset(c, 'c', 3 * kMiB);
  EXPECT_TRUE(filled(b, 8 * kMiB + 3, 'b'));

  // Many blocks, more than are kept, in and out in mixed order and sizes.
  std::vector<std::pair<char*, std::size_t>> held;
  for (std::size_t i = 0; i < 24; ++i) {
    std::size_t const size = (2 + i % 7) * kMiB + i;
    auto* p = static_cast<char*>(pf::allocate_bytes(size));
    std::memset(p, static_cast<char>('d' + i), size);
    held.emplace_back(p, size);
    if (i % 3 == 2) {
      pf::free_bytes(held[i - 1].first, held[i - 1].second);
      held[i - 1] = {};
    }
  }
  for (std::size_t i = 0; i < held.size(); ++i)
    if (held[i].first != nullptr) {
      EXPECT_TRUE(filled(held[i].first, held[i].second, static_cast<char>('d' + i))) << i;
      pf::free_bytes(held[i].first, held[i].second);
    }
  EXPECT_TRUE(filled(c, 3 * kMiB, 'c'));
  EXPECT_TRUE(filled(b, 8 * kMiB + 3, 'b'));
  pf::free_bytes(c, 3 * kMiB);
  pf::free_bytes(b, 8 * kMiB + 3);

  // Small ones come from the heap.
  auto* small = static_cast<char*>(pf::allocate_bytes(100));
  std::memset(small, 's', 100);
  pf::free_bytes(small, 100);
}

// Eight threads, as a search uses, taking and giving back blocks of mixed sizes at once: a block
// handed to two of them, or cut while another holds it, shows as another thread's bytes.
TEST(LargeBlocks, ThreadsTakingAndGivingBackAtOnceNeverShareABlock) {
  constexpr int kThreads = 8;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &wrong] {
      std::mt19937 rng(static_cast<unsigned>(t));
      std::vector<std::pair<char*, std::size_t>> held;
      for (int i = 0; i < 150; ++i) {
        std::size_t const size = (2 + rng() % 9) * kMiB + rng() % 5000;
        auto* p = static_cast<char*>(pf::allocate_bytes(size));
        // A value of this thread and this block, on every page and at the last byte.
        char const mine = static_cast<char>(t * 16 + i % 16);
        for (std::size_t k = 0; k < size; k += 4096) p[k] = mine;
        p[size - 1] = mine;
        held.emplace_back(p, size);
        if (held.size() > 2 || rng() % 2 == 0) {
          auto const at = rng() % held.size();
          auto [q, n] = held[at];
          char const expect = q[0];
          if (!filled(q, n, expect, 4096) ||
              static_cast<unsigned char>(expect) / 16 != static_cast<unsigned>(t))
            ++wrong;
          pf::free_bytes(q, n);
          held.erase(held.begin() + static_cast<std::ptrdiff_t>(at));
        }
      }
      for (auto [q, n] : held) {
        if (!filled(q, n, q[0], 4096) ||
            static_cast<unsigned char>(q[0]) / 16 != static_cast<unsigned>(t))
          ++wrong;
        pf::free_bytes(q, n);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(LargeBlocks, NoSizeWrapsAroundIntoASmallBlock) {
  EXPECT_THROW(pf::allocate_bytes(std::numeric_limits<std::size_t>::max() - 1), std::bad_alloc);
  EXPECT_THROW(pf::allocate_bytes(std::numeric_limits<std::size_t>::max() - pf::kLargeBlock),
               std::bad_alloc);
}

#if defined(__SANITIZE_ADDRESS__)
// A view kept into a buffer after it was given back would read whatever the block holds next;
// the sanitizer is told, so such a read fails in the tests as it would on the heap.
TEST(LargeBlocksDeathTest, AReadPastTheBlockOrAfterItWasGivenBackIsCaught) {
  EXPECT_DEATH(
      {
        auto* p = static_cast<char volatile*>(pf::allocate_bytes(4 * kMiB + 1));
        pf::free_bytes(const_cast<char*>(p), 4 * kMiB + 1);
        (void)p[100];
      },
      "use-after-poison");
  EXPECT_DEATH(
      {
        auto* p = static_cast<char volatile*>(pf::allocate_bytes(3 * kMiB));
        (void)p[3 * kMiB + 8];
      },
      "use-after-poison");
}
#endif

}  // namespace
