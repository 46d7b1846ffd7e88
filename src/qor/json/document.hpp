// Document: the storage of the values read from one text.
//
// An arena: strings and containers are carved from chunks by bumping a
// pointer, and nothing is freed until the whole document goes, in one step
// (a few chunk frees, whatever the document holds). A document may also
// take over blocks that were filled elsewhere: the frame body its text lies
// in, and a reader's element stack when one container filled it (so that a
// huge array is not copied once more at its end).
//
// Counted: the reader that fills it holds one count, and every Value that
// holds one of its roots another; the last to let go frees it. Filled by
// one thread (the reader's), read-only afterwards; the count is atomic, so
// the values that share it may live on different threads.
//
// Internal to the JSON layer. Allocation failures throw std::bad_alloc.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace qor::json::detail {

// Block: memory from ::operator new that a document can take over.
struct BlockDelete {
  void operator()(char* block) const noexcept { ::operator delete(block); }
};
using Block = std::unique_ptr<char[], BlockDelete>;

class Document {
 public:
  // create: an empty document whose first chunk suits a text of
  // `text_size` bytes; the caller holds its one count.
  [[nodiscard]] static Document* create(std::size_t text_size);
  // create_owning: a document that holds `text` (its first `size` bytes
  // are the text); strings without escapes then point into it.
  [[nodiscard]] static Document* create_owning(Block text, std::size_t size);
  // create_copying: a document that holds a copy of `text`, made in its
  // first chunk: for a short text, one copy costs less than one per string.
  [[nodiscard]] static Document* create_copying(std::string_view text);

  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  void ref() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void unref() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy();
  }

  // allocate: `bytes` with the given alignment (at most 16), valid until the
  // document goes.
  [[nodiscard]] void* allocate(std::size_t bytes, std::size_t align) {
    auto at = (reinterpret_cast<std::uintptr_t>(next_) + (align - 1)) & ~(align - 1);
    if (at + bytes <= reinterpret_cast<std::uintptr_t>(end_)) [[likely]] {
      next_ = reinterpret_cast<char*>(at + bytes);
      return reinterpret_cast<char*>(at);
    }
    return allocate_slow(bytes, align);
  }
  // copy: `s` copied into the document.
  [[nodiscard]] std::string_view copy(std::string_view s);

  // adopt: `block` freed with the document. False (and the block left to
  // the caller) when the document has no room to note it.
  [[nodiscard]] bool adopt(char* block) noexcept;

  // text: the text the document was made with (owned or copied), whose
  // strings may be pointed to in place; null when it has none.
  const char* text() const noexcept { return text_; }

 private:
  struct Chunk {
    Chunk* next;
  };
  Document(char* first_end) noexcept;
  ~Document() = default;
  void* allocate_slow(std::size_t bytes, std::size_t align);
  void destroy() noexcept;

  std::atomic<std::uint32_t> refs_{1};
  char* next_;
  char* end_;
  Chunk* chunks_ = nullptr;  // after the first, which holds this document
  std::size_t next_chunk_ = 0;
  const char* text_ = nullptr;
  std::array<char*, 3> adopted_{};
};

}  // namespace qor::json::detail
