#include "qor/json/scratch.hpp"

#include <cstddef>

namespace qor::json::detail {
namespace {

struct ThreadScratch {
  ReaderScratch scratch;
  bool taken = false;
};
thread_local ThreadScratch thread_scratch;

constexpr std::size_t kKeptScratchBytes = std::size_t{1} << 20;

template <class Buffer>
void empty_kept(Buffer& buffer) noexcept {
  buffer.clear();
  if (buffer.capacity() * sizeof(typename Buffer::value_type) > kKeptScratchBytes)
    Buffer().swap(buffer);
}

}  // namespace

ReaderScratch* acquire_scratch(std::unique_ptr<ReaderScratch>& own) {
  if (!thread_scratch.taken) {
    thread_scratch.taken = true;
    return &thread_scratch.scratch;
  }
  own = std::make_unique<ReaderScratch>();
  return own.get();
}

void release_scratch(ReaderScratch* scratch, bool own) noexcept {
  if (own) return;
  // An error may have left the elements of unfinished containers behind.
  empty_kept(scratch->elements);
  empty_kept(scratch->members);
  empty_kept(scratch->key);
  empty_kept(scratch->value);
  thread_scratch.taken = false;
}

}  // namespace qor::json::detail
