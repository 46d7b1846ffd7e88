#include "qor/json/pool.hpp"

#include <new>

// Under AddressSanitizer the cache is off and blocks go straight to the
// heap: its quarantine catches a use after free, and its leak checker would
// not follow the cache's links through freed blocks.
#if defined(__SANITIZE_ADDRESS__)
#define QOR_POOL_CACHE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QOR_POOL_CACHE 0
#endif
#endif
#ifndef QOR_POOL_CACHE
#define QOR_POOL_CACHE 1
#endif

namespace qor::json::detail {
namespace {

constexpr std::size_t kStep = 64;
constexpr std::size_t kClasses = 64;  // blocks of 64, 128, ..., 4096 bytes
constexpr std::size_t kMaxCachedBytes = std::size_t{256} << 10;

struct FreeBlock {
  FreeBlock* next;
};

// Trivially destructible, so it stays usable while the thread's other
// thread_local objects are destroyed; once `closed` is set, blocks go
// straight back to the heap.
struct Cache {
  FreeBlock* head[kClasses];
  std::size_t cached_bytes;
  bool drain_registered;
  bool closed;
};
constinit thread_local Cache cache{};

std::size_t block_size(std::size_t size_class) noexcept { return (size_class + 1) * kStep; }

// pop: a cached block of the class, or nullptr.
void* pop(std::size_t size_class) noexcept {
  FreeBlock* b = cache.head[size_class];
  if (b == nullptr) return nullptr;
  cache.head[size_class] = b->next;
  cache.cached_bytes -= block_size(size_class);
  return b;
}

void push(void* block, std::size_t size_class) noexcept {
  auto* b = static_cast<FreeBlock*>(block);
  b->next = cache.head[size_class];
  cache.head[size_class] = b;
  cache.cached_bytes += block_size(size_class);
}

// Returns the thread's cache to the heap when the thread ends.
struct Drainer {
  ~Drainer() {
    cache.closed = true;
    for (std::size_t c = 0; c < kClasses; ++c)
      while (void* b = pop(c)) ::operator delete(b, block_size(c));
  }
};

bool pooled(std::size_t bytes) noexcept {
  return QOR_POOL_CACHE && bytes != 0 && bytes <= kClasses * kStep;
}
std::size_t class_of(std::size_t bytes) noexcept { return (bytes + kStep - 1) / kStep - 1; }

}  // namespace

void* pool_allocate(std::size_t bytes) {
  if (!pooled(bytes)) return ::operator new(bytes);
  const std::size_t c = class_of(bytes);
  if (void* b = pop(c)) return b;
  return ::operator new(block_size(c));
}

void pool_deallocate(void* block, std::size_t bytes) noexcept {
  if (!pooled(bytes)) {
    ::operator delete(block, bytes);
    return;
  }
  const std::size_t c = class_of(bytes);
  if (cache.closed || cache.cached_bytes + block_size(c) > kMaxCachedBytes) {
    ::operator delete(block, block_size(c));
    return;
  }
  if (!cache.drain_registered) {
    cache.drain_registered = true;
    static thread_local Drainer drainer;
    (void)drainer;
  }
  push(block, c);
}

}  // namespace qor::json::detail
