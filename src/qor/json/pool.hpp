// The allocator of json::Array and json::Object storage.
//
// A parsed payload is a tree of many small containers that are allocated
// together and, soon after, freed together. Freed container blocks go to a
// cache of the freeing thread, sorted by size in 64-byte steps up to 4 KiB,
// and the next allocation of that size on the thread takes one from there;
// the general-purpose heap sees a block only when the cache has none, or is
// full (at most 256 KiB per thread). A thread's cache is returned to the heap
// when the thread ends. Blocks may be freed on another thread than the one
// that allocated them (a reader thread parses, a consumer destroys): they
// simply join the freeing thread's cache.
//
// Built with AddressSanitizer, the cache is off: every block goes to the
// heap, so that the sanitizer sees each use after free and each leak.
//
// Thread-safe: each thread touches only its own cache.
#pragma once

#include <cstddef>

namespace qor::json {
namespace detail {

[[nodiscard]] void* pool_allocate(std::size_t bytes);
void pool_deallocate(void* block, std::size_t bytes) noexcept;

}  // namespace detail

template <class T>
struct PoolAllocator {
  using value_type = T;

  PoolAllocator() noexcept = default;
  // Implicit, as rebinding between element types needs.
  template <class U>
  // NOLINTNEXTLINE(google-explicit-constructor)
  PoolAllocator(const PoolAllocator<U>&) noexcept {}

  [[nodiscard]] T* allocate(std::size_t n) {
    return static_cast<T*>(detail::pool_allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { detail::pool_deallocate(p, n * sizeof(T)); }

  template <class U>
  friend bool operator==(const PoolAllocator&, const PoolAllocator<U>&) noexcept {
    return true;
  }
};

}  // namespace qor::json
