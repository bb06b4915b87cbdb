// Large blocks: handed out, given back and handed out again without losing a byte of any block
// still in use, and without keeping more of a reused block than was asked for.
#include "platform/large_pages.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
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

bool filled(char const* p, std::size_t n, char c) {
  for (std::size_t i = 0; i < n; i += 4093)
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

}  // namespace
