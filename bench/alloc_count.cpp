/*
 * Counts every heap allocation made through the replaced global operator new while a count is on,
 * and reads this process's resident and peak memory from /proc. start() zeroes the shared atomic
 * counters and only then turns counting on. Each operator new form calls note() before malloc.
 * stop() turns counting off before copying the counters into a Tally. note() only touches atomics,
 * so counting itself never adds an allocation.
 */
#include "alloc_count.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>

namespace qor_bench::alloc {
namespace {

// Read relaxed by note() on every allocation; start() and stop() are its only writers.
std::atomic<bool> counting{false};
std::atomic<std::size_t> count{0};
std::atomic<std::size_t> bytes{0};
std::atomic<std::size_t> large_count{0};
// Only the first eight large sizes are kept; later ones raise large_count alone.
std::array<std::atomic<std::size_t>, 8> large_sizes{};

}  // namespace

void note(std::size_t size) noexcept {
  if (!counting.load(std::memory_order_relaxed)) return;
  count.fetch_add(1, std::memory_order_relaxed);
  bytes.fetch_add(size, std::memory_order_relaxed);
  if (size >= kLarge) {
    // fetch_add hands each large allocation its own slot, even across threads; the ninth gets i =
    // 8 and keeps only its count.
    const std::size_t i = large_count.fetch_add(1, std::memory_order_relaxed);
    if (i < large_sizes.size()) large_sizes[i].store(size, std::memory_order_relaxed);
  }
}

// The counters are cleared before counting turns on, so no allocation from before start() lands in
// the new tally.
void start() {
  count = 0;
  bytes = 0;
  large_count = 0;
  for (auto& s : large_sizes) s = 0;
  counting = true;
}

Tally stop() {
  counting = false;
  // large_count can exceed eight while only eight sizes were stored.
  Tally t{count, bytes, large_count, {}};
  for (std::size_t i = 0; i < t.large_sizes.size(); ++i) t.large_sizes[i] = large_sizes[i];
  return t;
}

}  // namespace qor_bench::alloc

namespace {

void* counted_alloc(std::size_t size) {
  qor_bench::alloc::note(size);
  // A request of 0 bytes asks malloc for 1, so that a distinct non-null pointer still comes back.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
// The nothrow forms return malloc's null on failure instead of throwing.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  qor_bench::alloc::note(size);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  qor_bench::alloc::note(size);
  return std::malloc(size == 0 ? 1 : size);
}
// Every form of new ends in malloc, so every delete frees; the sized forms ignore the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace qor_bench::rss {
namespace {

// Finds the line that starts with `field` directly followed by ':' and parses the decimal number
// after it, so "VmRSS:   1234 kB" gives 1234. The ':' check keeps a longer field with the same
// prefix from matching. Returns 0 when the file cannot be opened or the field is absent.
std::size_t status_kib(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  std::size_t kib = 0;
  const std::size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
      kib = std::strtoull(line + n + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return kib;
}

}  // namespace

// The kernel reports KiB, hence the times 1024.
std::size_t resident() { return status_kib("VmRSS") * 1024; }
std::size_t peak() { return status_kib("VmHWM") * 1024; }

bool reset_peak() {
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  const bool ok = std::fputs("5", f) >= 0;
  // fclose flushes the buffered "5", so a failing close also counts as failure.
  return std::fclose(f) == 0 && ok;
}

}  // namespace qor_bench::rss
