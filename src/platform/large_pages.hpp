// Memory for buffers of megabytes that are written once and scanned several times: a whole file
// read for an edit, the lines found in it. Backed by huge pages where the system has them, since
// with small pages such a buffer costs a page fault on first touch and a TLB miss on every later
// pass, 4 KiB at a time.
#pragma once

#include <cstddef>
#include <new>

namespace norvel::platform {

// From this size on a block is a mapping of its own; smaller ones come from the ordinary heap.
inline constexpr std::size_t kLargeBlock = std::size_t{2} << 20;

// The room a large block of `bytes` is given: whole huge pages.
constexpr std::size_t large_block_room(std::size_t bytes) {
  return (bytes + kLargeBlock - 1) / kLargeBlock * kLargeBlock;
}

// `bytes` (at least kLargeBlock) of room, large_block_room(bytes) in all; std::bad_alloc when no
// mapping can be made.
void* map_large_block(std::size_t bytes);
void unmap_large_block(void* data, std::size_t bytes) noexcept;

// Memory of `bytes` from the heap or, from kLargeBlock on, a large block; freed by the same size.
inline void* allocate_bytes(std::size_t bytes) {
  return bytes >= kLargeBlock ? map_large_block(bytes) : ::operator new(bytes);
}
inline void free_bytes(void* data, std::size_t bytes) noexcept {
  if (data == nullptr) return;
  if (bytes >= kLargeBlock)
    unmap_large_block(data, bytes);
  else
    ::operator delete(data);
}

// A standard allocator over allocate_bytes, for containers that grow into megabytes.
template <class T>
struct LargePageAllocator {
  using value_type = T;
  LargePageAllocator() = default;
  template <class U>
  LargePageAllocator(LargePageAllocator<U> const&) noexcept {}

  T* allocate(std::size_t n) { return static_cast<T*>(allocate_bytes(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { free_bytes(p, n * sizeof(T)); }

  template <class U>
  bool operator==(LargePageAllocator<U> const&) const noexcept {
    return true;
  }
};

}  // namespace norvel::platform
