// RapidJSON as a reader that decodes many frames would run it: the DOM's
// values and the parser's stack come from two memory pools that live as long
// as the reader, each over a buffer of its own, and both are cleared before
// each document, so that a steady flow of frames allocates nothing. Each body
// is copied into a reused mutable buffer and parsed in place (strings are
// unescaped where they lie, never copied), with UTF-8 validated, as our own
// reader validates it.
//
// One per thread; a document is valid until the next parse.
#pragma once

#include <rapidjson/document.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace qor_bench {

class FairRapidJson {
 public:
  using Pool = rapidjson::MemoryPoolAllocator<>;
  // The stack's allocator is a pool as well: with RapidJSON's default
  // (CrtAllocator) the document frees its stack after every parse and
  // allocates it again for the next one.
  using Document = rapidjson::GenericDocument<rapidjson::UTF8<>, Pool, Pool>;
  static constexpr unsigned kFlags = rapidjson::kParseValidateEncodingFlag;

  explicit FairRapidJson(std::size_t pool_bytes = std::size_t{64} << 10,
                         std::size_t stack_bytes = std::size_t{16} << 10)
      : value_buffer_(new char[pool_bytes]),
        stack_buffer_(new char[stack_bytes]),
        values_(value_buffer_.get(), pool_bytes),
        stack_(stack_buffer_.get(), stack_bytes),
        stack_bytes_(stack_bytes) {}

  // load: copies `body` into the reused mutable buffer, NUL-terminated, as
  // a reader that owns its frame buffer has it. Measured with the parse.
  char* load(std::string_view body) {
    if (text_capacity_ < body.size() + 1) {
      text_capacity_ = body.size() + 1;
      text_.reset(new char[text_capacity_]);
    }
    std::memcpy(text_.get(), body.data(), body.size());
    text_[body.size()] = '\0';
    return text_.get();
  }

  // parse: the document of `mutable_text` (NUL-terminated, overwritten).
  // The pools are emptied first: the previous document is gone.
  Document& parse(char* mutable_text) {
    document_.reset();
    values_.Clear();
    stack_.Clear();
    document_.reset(new (document_storage_) Document(&values_, stack_bytes_ / 2, &stack_));
    document_->ParseInsitu<kFlags>(mutable_text);
    return *document_;
  }

  Document& parse_copy(std::string_view body) { return parse(load(body)); }

 private:
  // The document lives in storage of its own, so that it can be made again
  // over the cleared pools without a heap allocation.
  struct InPlace {
    void operator()(Document* d) const noexcept { d->~Document(); }
  };

  std::unique_ptr<char[]> value_buffer_;
  std::unique_ptr<char[]> stack_buffer_;
  Pool values_;
  Pool stack_;
  std::size_t stack_bytes_;
  std::unique_ptr<char[]> text_;
  std::size_t text_capacity_ = 0;
  alignas(Document) unsigned char document_storage_[sizeof(Document)];
  std::unique_ptr<Document, InPlace> document_;
};

}  // namespace qor_bench
