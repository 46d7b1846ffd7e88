// Replacements of every form of the global operator new and delete, for tests
// that watch or break allocation. Link alloc_hooks.cpp into the test program.
//
// Every form (plain, array, sized, aligned, nothrow) is replaced and all of
// them go through malloc / free, so memory checkers (ASan, valgrind) see one
// consistent pair and no allocation escapes the count.
//
//   - LargestAllocation: the largest single request made while it lives.
//   - FailingAllocations: makes the n-th allocation from now fail (once, or
//     that one and every later one), counting the allocations of every
//     thread. Failing forms throw std::bad_alloc, the nothrow forms return
//     nullptr.
//   - RefusingLarge: makes every request of at least a given size fail, as a
//     process under an address-space limit sees it.
//
// Only one watch or failure plan is active at a time; they are process-wide.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qor::test::alloc {

// LargestAllocation: the largest request made during its lifetime.
class LargestAllocation {
 public:
  LargestAllocation();
  ~LargestAllocation();
  LargestAllocation(const LargestAllocation&) = delete;
  LargestAllocation& operator=(const LargestAllocation&) = delete;
  std::size_t bytes() const;
};

enum class Failing : std::uint8_t {
  Once,       // only the n-th allocation fails
  FromThere,  // the n-th and every later one fail
};

// FailingAllocations: from construction to destruction, allocation number
// `n` (counted from 1) fails, and with Failing::FromThere every later one.
class FailingAllocations {
 public:
  FailingAllocations(std::uint64_t n, Failing how);
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;

  // How many allocations were asked for so far, failed ones included.
  std::uint64_t requests() const;
  // Whether allocation `n` was reached, that is, whether anything failed.
  bool triggered() const;
};

// RefusingLarge: while it lives, every request of `bytes` or more fails.
class RefusingLarge {
 public:
  explicit RefusingLarge(std::size_t bytes);
  ~RefusingLarge();
  RefusingLarge(const RefusingLarge&) = delete;
  RefusingLarge& operator=(const RefusingLarge&) = delete;
};

}  // namespace qor::test::alloc
