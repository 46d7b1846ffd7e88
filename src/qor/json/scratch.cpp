/*
 * Lends each thread one kept ReaderScratch, marked taken while in use: acquire_scratch hands it
 * out when free or else makes one owned by the caller, and release_scratch empties and trims the
 * kept one, then frees it.
 */
#include "qor/json/scratch.hpp"

#include <cstddef>

namespace qor::json::detail {
namespace {

struct ThreadScratch {
  ReaderScratch scratch;
  bool taken = false;
};
thread_local ThreadScratch thread_scratch;

void empty_kept(std::string& buffer) noexcept {
  buffer.clear();
  // clear() keeps capacity, so swapping with an empty string is what frees a grown buffer.
  if (buffer.capacity() > kKeptScratchBytes) std::string().swap(buffer);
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
  scratch->elements.empty_kept();
  scratch->members.empty_kept();
  empty_kept(scratch->key);
  empty_kept(scratch->value);
  thread_scratch.taken = false;
}

}  // namespace qor::json::detail
