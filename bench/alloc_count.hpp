// Counting the allocations a piece of code makes, and its resident memory.
//
// The bench binary replaces the global operator new and delete (all of them
// go to malloc and free); while a count is on, every allocation is tallied
// without allocating. One count at a time, started and stopped on one thread;
// allocations on other threads during a count are tallied too.
#pragma once

#include <array>
#include <cstddef>

namespace qor_bench::alloc {

// Allocations at least this large are listed one by one.
inline constexpr std::size_t kLarge = std::size_t{1} << 20;

struct Tally {
  std::size_t count = 0;
  std::size_t bytes = 0;
  std::size_t large_count = 0;
  std::array<std::size_t, 8> large_sizes{};  // the first ones, in order
};

void start();
Tally stop();

}  // namespace qor_bench::alloc

namespace qor_bench::rss {

// resident / peak: this process's VmRSS and VmHWM in bytes.
std::size_t resident();
std::size_t peak();
// reset_peak: sets the peak to the current resident size; false when the
// kernel refuses.
bool reset_peak();

}  // namespace qor_bench::rss
