// The text reader's scratch space, kept per thread.
//
// A reader needs buffers for keys and for strings with escapes, and stacks
// on which it gathers the elements and members of the containers it is
// reading. Each thread keeps one ReaderScratch for the reader it runs, so
// that a thread that has parsed before parses again without allocating; a
// reader made while another is active on the same thread gets its own. The
// kept scratch is emptied when its reader ends, so nothing a failed parse
// left behind reaches the next one, and given back to the heap once it has
// grown past 1 MiB (after a hostile document).
//
// Internal to the JSON layer. The thread's scratch is touched only by that
// thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qor/json/value.hpp"

namespace qor::json::detail {

// Buffers for keys and for strings with escapes, and the stacks on which
// parse_array / parse_object gather what they read, innermost on top.
struct ReaderScratch {
  std::string key;
  std::string value;
  std::vector<Value> elements;
  std::vector<Member> members;
};

// acquire_scratch: the thread's scratch when it is free, else a new one
// held in `own` (throws std::bad_alloc when that cannot be made).
ReaderScratch* acquire_scratch(std::unique_ptr<ReaderScratch>& own);

// release_scratch: the end of the reader that acquired `scratch`. The
// thread's is emptied (trimmed when large) and free again; an own one is
// left to its owner.
void release_scratch(ReaderScratch* scratch, bool own) noexcept;

}  // namespace qor::json::detail
