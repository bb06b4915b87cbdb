#include "platform/large_pages.hpp"

#include <cstdint>

#include <sys/mman.h>

namespace norvel::platform {

void* map_large_block(std::size_t bytes) {
  std::size_t const room = large_block_room(bytes);
  // A huge page more than the room, so that a start on a huge page's boundary lies inside; the
  // rest on both sides is given back at once.
  void* raw = ::mmap(nullptr, room + kLargeBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto const at = reinterpret_cast<std::uintptr_t>(raw);
  auto const aligned = (at + kLargeBlock - 1) & ~(kLargeBlock - 1);
  if (aligned != at) ::munmap(raw, aligned - at);
  if (auto const tail = at + kLargeBlock - aligned; tail != 0) ::munmap(reinterpret_cast<void*>(aligned + room), tail);
  auto* data = reinterpret_cast<void*>(aligned);
  // Only advice: where huge pages are off the mapping works as any other.
  ::madvise(data, room, MADV_HUGEPAGE);
  return data;
}

void unmap_large_block(void* data, std::size_t bytes) noexcept { ::munmap(data, large_block_room(bytes)); }

}  // namespace norvel::platform
