// The text reader's scratch space, kept per thread.
//
// A reader needs buffers for keys and for strings with escapes, and stacks
// on which it gathers the elements and members of the containers it is
// reading. Each thread keeps one ReaderScratch for the reader it runs, so
// that a thread that has parsed before parses again without allocating; a
// reader made while another is active on the same thread gets its own. The
// kept scratch is emptied when its reader ends, so nothing a failed parse
// left behind reaches the next one, and given back to the heap once it has
// grown past 1 MiB (after a large document).
//
// Internal to the JSON layer. The thread's scratch is touched only by that
// thread.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>

#include "qor/json/value.hpp"

namespace qor::json::detail {

// Past this many bytes a stack stops doubling (see ParseStack::push), and
// the kept scratch is given back.
inline constexpr std::size_t kKeptScratchBytes = std::size_t{1} << 20;

// ParseStack: the elements (T = Value) or members (T = Member) of the
// containers being read, innermost on top. It only ever holds document
// values, which own nothing: they move by their bytes and are dropped
// without destruction, and its block can be handed to a document whole.
template <class T>
class ParseStack {
 public:
  ParseStack() noexcept = default;
  ParseStack(const ParseStack&) = delete;
  ParseStack& operator=(const ParseStack&) = delete;
  ~ParseStack() { ::operator delete(data_); }

  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  T* data() noexcept { return data_; }
  std::span<T> from(std::size_t base) noexcept { return {data_ + base, size_ - base}; }

  // push: `room` bounds how many more pushes the text being read can make.
  // Below kKeptScratchBytes the stack doubles; past it, it grows once to
  // hold `room` more, so that a huge container is never copied while it is
  // gathered (its pages are touched only as it fills).
  void push(T&& v, std::size_t room) {
    if (size_ == capacity_) grow(room);
    new (data_ + size_) T(std::move(v));
    ++size_;
  }
  // truncate: drops what lies above `base`.
  void truncate(std::size_t base) noexcept { size_ = base; }
  // hand_over: the block, for a document that has taken it; the stack is
  // empty afterwards.
  char* hand_over() noexcept {
    char* block = reinterpret_cast<char*>(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
    return block;
  }
  // empty_kept: empty, and given back when large.
  void empty_kept() noexcept {
    size_ = 0;
    if (capacity_ * sizeof(T) > kKeptScratchBytes) ::operator delete(hand_over());
  }

 private:
  void grow(std::size_t room) {
    std::size_t want = capacity_ < 64 ? 64 : capacity_ * 2;
    if (want * sizeof(T) > kKeptScratchBytes && size_ + room > want) want = size_ + room;
    T* grown = static_cast<T*>(::operator new(want * sizeof(T)));
    if (size_ != 0) std::memcpy(static_cast<void*>(grown), data_, size_ * sizeof(T));
    ::operator delete(data_);
    data_ = grown;
    capacity_ = want;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Buffers for keys and for strings with escapes, and the stacks on which
// parse_array / parse_object gather what they read.
struct ReaderScratch {
  std::string key;
  std::string value;
  ParseStack<Value> elements;
  ParseStack<Member> members;
};

// acquire_scratch: the thread's scratch when it is free, else a new one
// held in `own` (throws std::bad_alloc when that cannot be made).
ReaderScratch* acquire_scratch(std::unique_ptr<ReaderScratch>& own);

// release_scratch: the end of the reader that acquired `scratch`. The
// thread's is emptied (trimmed when large) and free again; an own one is
// left to its owner.
void release_scratch(ReaderScratch* scratch, bool own) noexcept;

}  // namespace qor::json::detail
