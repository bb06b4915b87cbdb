#include "platform/large_pages.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <mutex>

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

namespace norvel::platform {
namespace {

// Freed blocks kept for the next ones: an edit or a search that runs again on a file of the same
// size would otherwise have the system clear megabytes of fresh pages each time. They are given
// to the system as free-when-needed, so memory pressure takes them back without asking.
constexpr std::size_t kKeptBlocks = 4;
constexpr std::size_t kMostKept = std::size_t{32} << 20;

struct Block {
  void* data = nullptr;
  std::size_t room = 0;
};

struct Kept {
  std::mutex mutex;
  std::array<Block, kKeptBlocks> blocks{};  // an empty one has no data

  std::size_t total() const {
    std::size_t sum = 0;
    for (auto const& b : blocks) sum += b.room;
    return sum;
  }
};

Kept& kept() {
  static Kept k;
  return k;
}

// Memory the sanitizer must not think of as ours once the system has it back: another mapping
// may be made there.
void give_back(void* data, std::size_t room) noexcept {
  ASAN_UNPOISON_MEMORY_REGION(data, room);
  ::munmap(data, room);
}

// Every kept block given back to the system; under the lock.
void give_back_kept(Kept& k) noexcept {
  for (auto& b : k.blocks)
    if (b.data != nullptr) give_back(b.data, b.room);
  k.blocks = {};
}

void* map_fresh(std::size_t room) {
  // A huge page more than the room, so that a start on a huge page's boundary lies inside; the
  // rest on both sides is given back at once.
  void* raw = ::mmap(nullptr, room + kLargeBlock, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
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

// A block handed out: the sanitizer sees only the bytes asked for, so a read past them or into
// a block given back is caught as it would be on the heap.
void* handed_out(void* data, std::size_t bytes, std::size_t room) {
  ASAN_UNPOISON_MEMORY_REGION(data, bytes);
  ASAN_POISON_MEMORY_REGION(static_cast<char*>(data) + bytes, room - bytes);
  return data;
}

}  // namespace

void* map_large_block(std::size_t bytes) {
  if (bytes > std::numeric_limits<std::size_t>::max() - 2 * kLargeBlock) throw std::bad_alloc();
  std::size_t const room = large_block_room(bytes);
  auto& k = kept();
  {
    std::lock_guard lock(k.mutex);
    // The smallest kept block with the room, cut down to it.
    Block* best = nullptr;
    for (auto& b : k.blocks)
      if (b.data != nullptr && b.room >= room && (best == nullptr || b.room < best->room))
        best = &b;
    if (best != nullptr) {
      auto* data = static_cast<char*>(best->data);
      if (best->room > room) give_back(data + room, best->room - room);
      *best = {};
      return handed_out(data, bytes, room);
    }
  }
  if (void* data = map_fresh(room)) return handed_out(data, bytes, room);
  // What is kept may be what the system is short of.
  {
    std::lock_guard lock(k.mutex);
    give_back_kept(k);
  }
  if (void* data = map_fresh(room)) return handed_out(data, bytes, room);
  throw std::bad_alloc();
}

void unmap_large_block(void* data, std::size_t bytes) noexcept {
  std::size_t const room = large_block_room(bytes);
  if (room <= kMostKept) {
    auto& k = kept();
    std::lock_guard lock(k.mutex);
    // Room is made by giving back the largest kept blocks first: small ones are asked for more.
    while (k.total() + room > kMostKept ||
           std::none_of(k.blocks.begin(), k.blocks.end(),
                        [](Block const& b) { return b.data == nullptr; })) {
      auto largest =
          std::max_element(k.blocks.begin(), k.blocks.end(),
                           [](Block const& a, Block const& b) { return a.room < b.room; });
      give_back(largest->data, largest->room);
      *largest = {};
    }
    for (auto& b : k.blocks)
      if (b.data == nullptr) {
        ::madvise(data, room, MADV_FREE);
        ASAN_POISON_MEMORY_REGION(data, room);
        b = {data, room};
        return;
      }
  }
  give_back(data, room);
}

}  // namespace norvel::platform
