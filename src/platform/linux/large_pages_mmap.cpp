#include "platform/large_pages.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>

#include <sys/mman.h>

namespace norvel::platform {
namespace {

// Freed blocks kept for the next ones: an edit or a search that runs again on a file of the same
// size would otherwise have the system clear megabytes of fresh pages each time. They are given
// to the system as free-when-needed, so memory pressure takes them back without asking.
constexpr std::size_t kKeptBlocks = 4;
constexpr std::size_t kMostKept = std::size_t{32} << 20;

struct Kept {
  std::mutex mutex;
  std::array<std::pair<void*, std::size_t>, kKeptBlocks> blocks{};  // start and room; room 0: none
  std::size_t total = 0;
};

Kept& kept() {
  static Kept k;
  return k;
}

void* map_fresh(std::size_t room) {
  // A huge page more than the room, so that a start on a huge page's boundary lies inside; the
  // rest on both sides is given back at once.
  void* raw = ::mmap(nullptr, room + kLargeBlock, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto const at = reinterpret_cast<std::uintptr_t>(raw);
  auto const aligned = (at + kLargeBlock - 1) & ~(kLargeBlock - 1);
  if (aligned != at) ::munmap(raw, aligned - at);
  if (auto const tail = at + kLargeBlock - aligned; tail != 0)
    ::munmap(reinterpret_cast<void*>(aligned + room), tail);
  auto* data = reinterpret_cast<void*>(aligned);
  // Only advice: where huge pages are off the mapping works as any other.
  ::madvise(data, room, MADV_HUGEPAGE);
  return data;
}

}  // namespace

void* map_large_block(std::size_t bytes) {
  std::size_t const room = large_block_room(bytes);
  {
    auto& k = kept();
    std::lock_guard lock(k.mutex);
    // The smallest kept block with the room, cut down to it.
    auto* best = static_cast<std::pair<void*, std::size_t>*>(nullptr);
    for (auto& b : k.blocks)
      if (b.second >= room && (best == nullptr || b.second < best->second)) best = &b;
    if (best != nullptr) {
      auto* data = static_cast<char*>(best->first);
      if (best->second > room) ::munmap(data + room, best->second - room);
      k.total -= best->second;
      *best = {};
      return data;
    }
  }
  return map_fresh(room);
}

void unmap_large_block(void* data, std::size_t bytes) noexcept {
  std::size_t const room = large_block_room(bytes);
  if (room <= kMostKept) {
    auto& k = kept();
    std::lock_guard lock(k.mutex);
    // Room is made by giving back the largest kept blocks first: small ones are asked for more.
    while (k.total + room > kMostKept ||
           std::none_of(k.blocks.begin(), k.blocks.end(),
                        [](auto const& b) { return b.second == 0; })) {
      auto largest =
          std::max_element(k.blocks.begin(), k.blocks.end(),
                           [](auto const& a, auto const& b) { return a.second < b.second; });
      ::munmap(largest->first, largest->second);
      k.total -= largest->second;
      *largest = {};
    }
    for (auto& b : k.blocks)
      if (b.second == 0) {
        ::madvise(data, room, MADV_FREE);
        b = {data, room};
        k.total += room;
        return;
      }
  }
  ::munmap(data, room);
}

}  // namespace norvel::platform
