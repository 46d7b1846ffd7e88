#include "qor/json/document.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace qor::json::detail {
namespace {

// The first chunk holds the document and room for about the text's size:
// a payload's nodes and copied strings take roughly as many bytes as its
// text (16-byte values for values of a few bytes each, less for strings).
// Chunks after it double, up to kMaxChunk; a request larger than that gets
// a chunk of its own size.
constexpr std::size_t kMinFirst = 256;
constexpr std::size_t kMaxFirst = std::size_t{64} << 10;
constexpr std::size_t kMinChunk = std::size_t{4} << 10;
constexpr std::size_t kMaxChunk = std::size_t{1} << 20;
constexpr std::size_t kChunkHeader = 16;

std::size_t first_room(std::size_t text_size) {
  return std::clamp(text_size + text_size / 2, kMinFirst, kMaxFirst);
}

}  // namespace

Document::Document(char* first_end) noexcept
    : next_(reinterpret_cast<char*>(this) + sizeof(Document)), end_(first_end) {}

Document* Document::create(std::size_t text_size) {
  const std::size_t room = first_room(text_size);
  char* block = static_cast<char*>(::operator new(sizeof(Document) + room));
  auto* doc = new (block) Document(block + sizeof(Document) + room);
  doc->next_chunk_ = std::clamp(room * 2, kMinChunk, kMaxChunk);
  return doc;
}

Document* Document::create_owning(Block text, std::size_t size) {
  // The text takes the place of most of the room: its strings need none.
  Document* doc = create(size / 8);
  doc->text_ = text.get();
  doc->adopted_[0] = text.release();
  return doc;
}

Document* Document::create_copying(std::string_view text) {
  Document* doc = create(text.size() * 2);  // room for the text and about as much again
  doc->text_ = doc->copy(text).data();
  return doc;
}

std::string_view Document::copy(std::string_view s) {
  if (s.empty()) return {};
  char* to = static_cast<char*>(allocate(s.size(), 1));
  std::memcpy(to, s.data(), s.size());
  return {to, s.size()};
}

void* Document::allocate_slow(std::size_t bytes, std::size_t align) {
  const std::size_t need = bytes + align;
  const bool own_chunk = need > next_chunk_ / 2;
  const std::size_t size = own_chunk ? need : next_chunk_;
  char* block = static_cast<char*>(::operator new(kChunkHeader + size));
  auto* chunk = reinterpret_cast<Chunk*>(block);
  chunk->next = chunks_;
  chunks_ = chunk;
  char* start = block + kChunkHeader;
  const auto at = (reinterpret_cast<std::uintptr_t>(start) + (align - 1)) & ~(align - 1);
  if (own_chunk) return reinterpret_cast<char*>(at);  // the current chunk keeps its room
  next_chunk_ = std::min(next_chunk_ * 2, kMaxChunk);
  next_ = reinterpret_cast<char*>(at + bytes);
  end_ = start + size;
  return reinterpret_cast<char*>(at);
}

bool Document::adopt(char* block) noexcept {
  for (char*& slot : adopted_) {
    if (slot == nullptr) {
      slot = block;
      return true;
    }
  }
  return false;
}

void Document::destroy() noexcept {
  for (char* block : adopted_)
    if (block != nullptr) ::operator delete(block);
  for (Chunk* c = chunks_; c != nullptr;) {
    Chunk* next = c->next;
    ::operator delete(c);
    c = next;
  }
  this->~Document();
  ::operator delete(this);
}

}  // namespace qor::json::detail
