/*
 * Replaces the global operator new and delete in tests so that allocations can be watched and made
 * to fail. Three scoped guards set shared atomic state and reset it when destroyed:
 * LargestAllocation records the largest size requested, FailingAllocations makes the n-th counted
 * request fail (or every one from the n-th on), and RefusingLarge refuses every request at or
 * above a byte limit. Every form of new goes through allocate, which notes the size, asks refuse,
 * and otherwise calls malloc or aligned_alloc. Every delete calls free.
 */
#include "alloc_hooks.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace qor::test::alloc {
namespace {

// These are true only while a LargestAllocation lives; g_largest holds the largest size seen since
// that guard was made.
std::atomic<bool> g_watching{false};
std::atomic<std::size_t> g_largest{0};

// These hold the FailingAllocations plan: g_fail_at is the 1-based request number to fail,
// g_from_there extends failure to every later request, and g_requests counts requests since the
// plan was set.
std::atomic<bool> g_failing{false};
std::atomic<bool> g_from_there{false};
std::atomic<bool> g_triggered{false};
std::atomic<std::uint64_t> g_fail_at{0};
std::atomic<std::uint64_t> g_requests{0};

// All bits are set, so with no RefusingLarge active only a request of the largest size_t would
// reach the limit.
constexpr std::size_t kNoLimit = ~std::size_t{0};
std::atomic<std::size_t> g_refuse_from{kNoLimit};

void note(std::size_t size) noexcept {
  if (!g_watching.load(std::memory_order_relaxed)) return;
  // A compare-exchange loop raises g_largest to size, so concurrent allocations never lower it. A
  // failed exchange reloads seen, and the loop stops once seen is at least size.
  std::size_t seen = g_largest.load(std::memory_order_relaxed);
  while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
  }
}

// refuse: whether this request is one the active plan makes fail.
bool refuse(std::size_t size) noexcept {
  // The size limit applies whether or not a failing plan is active, and a request refused here is
  // not counted.
  if (size >= g_refuse_from.load(std::memory_order_relaxed)) return true;
  if (!g_failing.load(std::memory_order_acquire)) return false;
  // For example, with fail_at 3, requests 1 and 2 succeed and 3 fails; request 4 fails only under
  // FromThere.
  const std::uint64_t n = g_requests.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::uint64_t at = g_fail_at.load(std::memory_order_relaxed);
  const bool fail = n == at || (n > at && g_from_there.load(std::memory_order_relaxed));
  if (fail) g_triggered.store(true, std::memory_order_relaxed);
  return fail;
}

void* allocate(std::size_t size, std::size_t alignment) noexcept {
  note(size);
  if (refuse(size)) return nullptr;
  // Asking malloc for one byte instead of zero keeps a zero-size new from getting a null that
  // would look like a refusal.
  if (size == 0) size = 1;
  // Plain alignments use malloc, and larger ones go to aligned_alloc with the size rounded up: for
  // example, size 100 at alignment 64 becomes 128 bytes.
  if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
  // aligned_alloc wants a multiple of the alignment.
  return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}

// The throwing forms of new turn a refused or failed allocation into std::bad_alloc.
void* allocate_or_throw(std::size_t size, std::size_t alignment) {
  if (void* p = allocate(size, alignment)) return p;
  throw std::bad_alloc();
}

constexpr std::size_t kPlain = alignof(std::max_align_t);

}  // namespace

// It resets before enabling, so bytes() reports only allocations made while this guard lives.
LargestAllocation::LargestAllocation() {
  g_largest = 0;
  g_watching = true;
}
LargestAllocation::~LargestAllocation() { g_watching = false; }
std::size_t LargestAllocation::bytes() const { return g_largest.load(); }

// The counters are reset before g_failing is published with release, so refuse, which reads it
// with acquire, sees the new plan.
FailingAllocations::FailingAllocations(std::uint64_t n, Failing how) {
  g_requests = 0;
  g_triggered = false;
  g_fail_at = n;
  g_from_there = how == Failing::FromThere;
  g_failing.store(true, std::memory_order_release);
}
FailingAllocations::~FailingAllocations() { g_failing.store(false, std::memory_order_release); }
std::uint64_t FailingAllocations::requests() const { return g_requests.load(); }
bool FailingAllocations::triggered() const { return g_triggered.load(); }

RefusingLarge::RefusingLarge(std::size_t bytes) { g_refuse_from = bytes; }
RefusingLarge::~RefusingLarge() { g_refuse_from = kNoLimit; }

}  // namespace qor::test::alloc

using qor::test::alloc::allocate;
using qor::test::alloc::allocate_or_throw;
using qor::test::alloc::kPlain;

void* operator new(std::size_t size) { return allocate_or_throw(size, kPlain); }
void* operator new[](std::size_t size) { return allocate_or_throw(size, kPlain); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, kPlain);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, kPlain);
}
void* operator new(std::size_t size, std::align_val_t align) {
  return allocate_or_throw(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return allocate_or_throw(size, static_cast<std::size_t>(align));
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(align));
}

// Every block came from malloc or aligned_alloc, and free releases both, so each delete form
// ignores size and alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
