// The JSON text reader.
//
// parse() reads one JSON value from text into a json::Value. The record
// rules (record.hpp) read records straight off the same cursor, so a frame's
// envelope is decoded in one pass without building a Value for its own
// object.
//
// What it reads goes into a document (document.hpp): the containers and the
// strings of one text share one arena, and the value returned holds the
// document's root.
//
// The reader works on an explicit [begin, end) range (an embedded NUL is not
// the end), tracks only the byte index, and turns it into "line L column C"
// only when it makes an error. Arrays and objects nest at most 127 levels
// ("recursion limit exceeded" beyond); recursion is bounded by that limit,
// so no input can overflow the stack. Repeated keys in one object keep the
// first key's place and the last value, merged in linear time.
//
// Pure: any thread; a TextReader is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qor/json/document.hpp"
#include "qor/json/error.hpp"
#include "qor/json/scratch.hpp"
#include "qor/json/value.hpp"
#include "qor/json/value_access.hpp"

namespace qor::json {

// parse: the one JSON value that `text` holds, optionally surrounded by
// whitespace (space, tab, line feed, carriage return).
[[nodiscard]] std::expected<Value, Error> parse(std::string_view text);

// Nesting deeper than this many arrays/objects is refused.
inline constexpr int kMaxDepth = 127;

namespace detail {

// A number as the text wrote it: a non-negative integer, a negative integer,
// or anything else as a double.
struct Number {
  enum class Kind : std::uint8_t { UInt, Int, Double } kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};

// The cursor over JSON text shared by parse() and the record rules. It
// borrows its thread's scratch space (scratch.hpp) for its lifetime, and
// makes a document for the values it reads when it first needs one.
class TextReader {
 public:
  // Values read copy their strings into their document.
  explicit TextReader(std::string_view text);
  // `text` lies in `document`, whose count the reader takes over: strings
  // without escapes stay where they are in it.
  TextReader(std::string_view text, Document* document);
  ~TextReader();
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  // Skips whitespace; true when a byte follows.
  bool skip_ws() noexcept {
    while (cur_ != end_ && is_ws(*cur_)) ++cur_;
    return cur_ != end_;
  }
  bool at_end() const noexcept { return cur_ == end_; }
  char peek() const noexcept { return *cur_; }  // requires !at_end()
  void bump() noexcept { ++cur_; }

  // Errors: error() points just past the last byte read; peek_error() at the
  // byte under the cursor.
  Error error(std::string message) const;
  Error peek_error(std::string message) const;

  // Nesting: enter() before reading the inside of '[' or '{'.
  [[nodiscard]] std::expected<void, Error> enter();
  void leave() noexcept { ++depth_left_; }

  // Scalars; each starts at the value's first byte (after whitespace).
  [[nodiscard]] std::expected<Number, Error> parse_number();
  // parse_string: the cursor is at the opening quote. The decoded text is
  // either a view into the input (no escapes) or into `scratch`.
  [[nodiscard]] std::expected<std::string_view, Error> parse_string(std::string& scratch);
  // parse_ident: the cursor is at the first letter of true / false / null.
  [[nodiscard]] std::expected<void, Error> parse_ident(std::string_view word);

  // A whole value (containers included), or one skipped with full checks.
  // A string or container read holds its document's root.
  [[nodiscard]] std::expected<Value, Error> parse_value();
  [[nodiscard]] std::expected<void, Error> skip_value();

  // Container punctuation, in the order the grammar needs it. begin flags
  // say whether this is the first member/element.
  // next_member: before a key; true when a key follows (cursor at '"').
  [[nodiscard]] std::expected<bool, Error> next_member(bool& first);
  // parse_colon: after a key.
  [[nodiscard]] std::expected<void, Error> parse_colon();
  // next_element: true when an element follows.
  [[nodiscard]] std::expected<bool, Error> next_element(bool& first);
  // end_array: after the last element a reader wants; ']' expected.
  [[nodiscard]] std::expected<void, Error> end_array();

  // Scratch buffer for keys, reused across members.
  std::string& key_scratch() noexcept { return scratch_->key; }

 private:
  static bool is_ws(char c) noexcept { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
  Error error_at(std::string message, const char* at) const;
  [[nodiscard]] std::expected<void, Error> parse_escape(std::string& out);
  [[nodiscard]] std::expected<std::uint16_t, Error> parse_hex4();
  // parse_node: a value that lives in the document (not a root yet).
  [[nodiscard]] std::expected<Value, Error> parse_node();
  [[nodiscard]] std::expected<Value, Error> parse_array();
  [[nodiscard]] std::expected<Value, Error> parse_object();
  Document& document();
  // in_document: `s` as a document string, pointed to where it lies when
  // the document owns it, else copied in.
  [[nodiscard]] std::expected<String, Error> in_document(std::string_view s) {
    if (in_document_text(s)) [[likely]]
      return from_document_text(s);
    return copy_in(s);
  }
  // A plain string of a text the document holds (a frame body, or a short
  // text copied whole) is at the same offset there; such a text is far
  // shorter than 2^32 bytes.
  bool in_document_text(std::string_view s) const noexcept {
    return document_ != nullptr && document_->text() != nullptr && s.data() >= begin_ &&
           s.data() < end_;
  }
  String from_document_text(std::string_view s) const noexcept {
    return ValueAccess::borrowed_string({document_->text() + (s.data() - begin_), s.size()});
  }
  [[nodiscard]] std::expected<String, Error> copy_in(std::string_view s);
  // close: the top of `stack` from `base` as a container's elements in the
  // document, taken off the stack.
  template <class T>
  [[nodiscard]] std::expected<Sequence<T>, Error> close(ParseStack<T>& stack, std::size_t base);
  // How many more elements or members the rest of the text can hold.
  std::size_t element_room() const noexcept {
    return static_cast<std::size_t>(end_ - cur_) / 2 + kMaxDepth + 2;
  }
  std::size_t member_room() const noexcept { return static_cast<std::size_t>(end_ - cur_) / 4 + 2; }
  [[nodiscard]] std::expected<double, Error> parse_double(const char* start, bool negative);

  const char* begin_;
  const char* cur_;
  const char* end_;
  int depth_left_ = kMaxDepth + 1;
  Document* document_ = nullptr;                // one count, held until the reader ends
  std::unique_ptr<ReaderScratch> own_scratch_;  // when the thread's is in use
  ReaderScratch* scratch_;                      // the thread's, or own_scratch_
};

}  // namespace detail
}  // namespace qor::json
