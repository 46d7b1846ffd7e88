/*
 * Reads JSON text into Values by recursive descent: parse_node looks at the first byte and hands
 * off to the scalar, string, array and object readers. parse_array and parse_object gather their
 * children on the reader's scratch stacks, and close then places each container once, at its final
 * size, in the Document. The Document is made lazily by document(), on the first string or
 * container that needs storage. parse_value wraps a root that borrows from it in a RootCell that
 * holds a count. Positions for errors are worked out only when an error is made, and parse() runs
 * the whole read under catching_bad_alloc.
 */
#include "qor/json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "qor/json/key_index.hpp"
#include "qor/json/scratch.hpp"
#include "qor/json/string_scan.hpp"
#include "qor/json/utf8.hpp"
#include "qor/json/value_access.hpp"

// libc++ before 17 has no floating-point std::from_chars.
#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 170000
#define QOR_JSON_STRTOD_FALLBACK 1
#include <locale.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>
#endif

namespace qor::json {
namespace detail {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kInvalidNumber = "invalid number";
// copy_in and close refuse anything longer than UINT32_MAX with this message.
constexpr std::string_view kTooLong = "length exceeds 2^32 - 1";

// A container that filled a stack alone, from its bottom, becomes the
// document's by taking the stack's block when it is at least this large and
// fills at least half of it; a smaller one is copied into the arena.
constexpr std::size_t kAdoptBytes = std::size_t{1} << 20;

// A text up to this size is copied into its document whole, and its plain
// strings point into the copy; a longer one has its strings copied one by
// one (a huge array of numbers should not keep its text).
constexpr std::size_t kCopyWholeText = std::size_t{64} << 10;

// Plain ASCII test, independent of the process locale, as the JSON grammar needs.
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// to_double: the double nearest to the number text [first, last), which
// the caller has checked against the grammar; result_out_of_range when it
// overflows to infinity or underflows to zero, as std::from_chars says it.
std::from_chars_result to_double(const char* first, const char* last, double& value) {
#ifdef QOR_JSON_STRTOD_FALLBACK
  // glibc's strtod_l is correctly rounded as well; the "C" locale keeps '.'
  // the decimal point whatever the process locale. It needs a terminated
  // copy of the token, on the stack when the token is short.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  // Without a "C" locale there is no parse that ignores the process locale, so the number is
  // refused rather than read with a wrong decimal point.
  if (c_locale == locale_t{}) return {first, std::errc::not_supported};
  const auto size = static_cast<std::size_t>(last - first);
  char small[64];
  std::string large;
  char* token = small;
  // strtod_l needs a NUL-terminated string, so the token is copied. A token of 63 bytes or fewer
  // fits `small` with its terminator; a longer one goes to a heap string.
  if (size >= sizeof small) {
    large.assign(first, size);
    token = large.data();
  } else {
    std::memcpy(small, first, size);
    small[size] = '\0';
  }
  // errno is cleared so that ERANGE can be seen from this call alone, and then restored so the
  // caller sees no change.
  const int saved_errno = errno;
  errno = 0;
  char* end = nullptr;
  const double d = strtod_l(token, &end, c_locale);
  const bool range = errno == ERANGE;
  errno = saved_errno;
  // `end` points into the copy; the same offset from `first` maps it back onto the text, so the
  // caller can check that the whole token was used.
  const char* ptr = first + (end - token);
  // ERANGE also flags a subnormal result, which from_chars accepts.
  if (range && (std::isinf(d) || d == 0)) return {ptr, std::errc::result_out_of_range};
  value = d;
  return {ptr, std::errc()};
#else
  // The caller checked the grammar, so from_chars sees only text that matches JSON's number
  // syntax.
  return std::from_chars(first, last, value);
#endif
}

// Returns -1 for any byte that is not a hex digit, and callers treat that as an invalid escape.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// No document yet: document() makes one when the first string or container needs storage, sized
// from the text.
TextReader::TextReader(std::string_view text)
    : begin_(text.data()),
      cur_(text.data()),
      end_(text.data() + text.size()),
      scratch_(acquire_scratch(own_scratch_)) {}

TextReader::TextReader(std::string_view text, Document* document)
    : begin_(text.data()),
      cur_(text.data()),
      end_(text.data() + text.size()),
      document_(document),
      scratch_(nullptr) {
  // A throwing constructor never runs the destructor, so the count on `document` passed in here is
  // dropped in this catch block before the exception goes on.
  try {
    scratch_ = acquire_scratch(own_scratch_);
  } catch (...) {
    document_->unref();
    throw;
  }
}

TextReader::~TextReader() {
  // Drops the reader's own count. A Value that came out of parse_value holds its own count and
  // keeps the document alive.
  release_scratch(scratch_, own_scratch_ != nullptr);
  if (document_ != nullptr) document_->unref();
}

Document& TextReader::document() {
  if (document_ == nullptr) {
    // For example, a 10 KiB text is copied whole into its first chunk, while a 1 MiB text gets an
    // empty document and its strings are copied one at a time.
    const auto size = static_cast<std::size_t>(end_ - begin_);
    document_ = size <= kCopyWholeText ? Document::create_copying(std::string_view(begin_, size))
                                       : Document::create(size);
  }
  return *document_;
}

std::expected<String, Error> TextReader::copy_in(std::string_view s) {
  // An empty string needs no storage, so it makes no document.
  if (s.empty()) return String();
  if (s.size() > UINT32_MAX) return std::unexpected(error(std::string(kTooLong)));
  // document() is called first because it may copy the text now, and only then can
  // in_document_text find `s` inside that copy.
  Document& doc = document();  // made now, perhaps with a copy of the text
  if (in_document_text(s)) return from_document_text(s);
  return ValueAccess::borrowed_string(doc.copy(s));
}

template <class T>
std::expected<Sequence<T>, Error> TextReader::close(ParseStack<T>& stack, std::size_t base) {
  // Only the entries above `base` belong to this container; the entries below it belong to the
  // containers that enclose it.
  const std::size_t n = stack.size() - base;
  if (n == 0) return Sequence<T>();
  if (n > UINT32_MAX) return std::unexpected(error(std::string(kTooLong)));
  Document& doc = document();
  T* placed;
  // Adoption needs a container that is alone on its stack (base 0), at least 1 MiB, and using at
  // least half the stack's capacity, so the block it takes over is not mostly empty. When adopt
  // finds no free slot, the container falls through to a copy.
  if (base == 0 && n * sizeof(T) >= kAdoptBytes && n * 2 >= stack.capacity() &&
      doc.adopt(reinterpret_cast<char*>(stack.data()))) {
    placed = reinterpret_cast<T*>(stack.hand_over());
  } else {
    // Copied into the arena and then cut off the stack, so that the enclosing container goes on
    // pushing from `base`.
    placed = static_cast<T*>(doc.allocate(n * sizeof(T), alignof(T)));
    std::memcpy(static_cast<void*>(placed), stack.data() + base, n * sizeof(T));
    stack.truncate(base);
  }
  return ValueAccess::borrowed_sequence(placed, n);
}

Error TextReader::error_at(std::string message, const char* at) const {
  Position pos;
  const char* line_start = begin_;
  for (const char* p = begin_; p != at; ++p) {
    if (*p == '\n') {
      ++pos.line;
      line_start = p + 1;
    }
  }
  pos.column = static_cast<std::uint64_t>(at - line_start);
  return Error(std::move(message), pos);
}

Error TextReader::error(std::string message) const { return error_at(std::move(message), cur_); }

// Points one byte past the cursor, or at the end. The column then counts the offending byte
// itself: an unexpected 'x' at the start of a line gets column 1.
Error TextReader::peek_error(std::string message) const {
  return error_at(std::move(message), cur_ == end_ ? cur_ : cur_ + 1);
}

std::expected<void, Error> TextReader::enter() {
  // Each array or object reduces the remaining depth, and leave() gives it back. The error comes
  // when the counter reaches zero, before a deeper level is read.
  if (--depth_left_ == 0) return std::unexpected(peek_error("recursion limit exceeded"));
  return {};
}

std::expected<Number, Error> TextReader::parse_number() {
  const char* start = cur_;
  // A lone "-" at the end of the text is reported as EOF, not as an invalid number.
  const bool negative = *cur_ == '-';
  if (negative) {
    ++cur_;
    if (cur_ == end_) return std::unexpected(error(std::string(kEofValue)));
  }
  std::uint64_t u = 0;
  bool overflow = false;
  if (*cur_ == '0') {
    ++cur_;
    // A leading zero may not be followed by more digits, so "01" fails here.
    if (cur_ != end_ && is_digit(*cur_))
      return std::unexpected(peek_error(std::string(kInvalidNumber)));
  } else if (is_digit(*cur_)) {
    // Nineteen digits always fit 64 bits; only longer runs need the check.
    const char* const fits = end_ - cur_ > 19 ? cur_ + 19 : end_;
    while (cur_ != fits && is_digit(*cur_)) {
      u = u * 10 + static_cast<std::uint64_t>(*cur_ - '0');
      ++cur_;
    }
    while (cur_ != end_ && is_digit(*cur_)) {
      const auto digit = static_cast<std::uint64_t>(*cur_ - '0');
      // After an overflow the remaining digits are still consumed; the number is then read as a
      // double from its whole text.
      if (u > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      if (!overflow) u = u * 10 + digit;
      ++cur_;
    }
  } else {
    return std::unexpected(peek_error(std::string(kInvalidNumber)));
  }
  const bool more = cur_ != end_ && (*cur_ == '.' || *cur_ == 'e' || *cur_ == 'E');
  if (!more && !overflow) {
    if (!negative) return Number{Number::Kind::UInt, u, 0, 0};
    // The magnitude of a negative number may reach 2^63: "-9223372036854775808" becomes INT64_MIN
    // directly, because negating 2^63 as int64 would overflow.
    constexpr auto kMinMagnitude = std::uint64_t{1} << 63;
    if (u != 0 && u <= kMinMagnitude) {
      const auto i = u == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                        : -static_cast<std::int64_t>(u);
      return Number{Number::Kind::Int, 0, i, 0};
    }
    // -0 and integers below the signed range are floating point.
  }
  // Fractions, exponents, integers that overflowed, and "-0" all end up here, and the whole token
  // from `start` is read again as a double.
  auto d = parse_double(start, negative);
  if (!d) return std::unexpected(std::move(d.error()));
  return Number{Number::Kind::Double, 0, 0, *d};
}

// The cursor is past the integer part of a number starting at `start`.
std::expected<double, Error> TextReader::parse_double(const char* start, bool negative) {
  auto digits = [&] {
    const char* from = cur_;
    while (cur_ != end_ && is_digit(*cur_)) ++cur_;
    return cur_ != from;
  };
  // A missing digit at the end of the text is EOF; any other byte there makes the number invalid.
  auto need_digit = [&]() -> std::expected<void, Error> {
    if (cur_ == end_) return std::unexpected(peek_error(std::string(kEofValue)));
    return std::unexpected(peek_error(std::string(kInvalidNumber)));
  };
  if (cur_ != end_ && *cur_ == '.') {
    ++cur_;
    if (!digits()) {
      auto e = need_digit();
      return std::unexpected(std::move(e.error()));
    }
  }
  const char* exponent = nullptr;
  if (cur_ != end_ && (*cur_ == 'e' || *cur_ == 'E')) {
    ++cur_;
    if (cur_ != end_ && (*cur_ == '+' || *cur_ == '-')) ++cur_;
    // Points at the first digit of the exponent, after any sign, so the underflow check can read
    // the sign at exponent[-1].
    exponent = cur_;
    if (!digits()) {
      auto e = need_digit();
      return std::unexpected(std::move(e.error()));
    }
  }
  double value = 0;
  const auto [ptr, ec] = to_double(start, cur_, value);
  if (ec == std::errc::result_out_of_range) {
    // Out of range is either overflow (an error) or underflow (zero). Tell
    // them apart by the decimal magnitude of the first significant digit.
    const char* p = start + (negative ? 1 : 0);
    std::int64_t magnitude = 0;
    bool seen_point = false;
    bool significant = false;
    // Leading zeros before the point count nothing; after the point each lowers the magnitude by
    // one, and each significant digit before the point raises it by one. "0.00012e-400" gives -3 -
    // 400 ≤ 0, so it is an underflow to zero; "12.5e400" gives 2 + 400 > 0, so it is an overflow
    // and an error.
    for (; p != cur_ && *p != 'e' && *p != 'E'; ++p) {
      if (*p == '.') {
        seen_point = true;
      } else if (!significant && *p == '0') {
        if (seen_point) --magnitude;
      } else {
        if (!significant) significant = true;
        if (!seen_point) ++magnitude;
      }
    }
    std::int64_t exp = 0;
    if (exponent) {
      const bool exp_negative = exponent[-1] == '-';
      for (const char* q = exponent; q != cur_; ++q)
        exp = std::min<std::int64_t>(exp * 10 + (*q - '0'), 1'000'000'000);
      if (exp_negative) exp = -exp;
    }
    if (significant && magnitude + exp > 0) {
      return std::unexpected(error("number out of range"));
    }
    // An underflow keeps the sign of the text, so "-1e-400" gives -0.0.
    return negative ? -0.0 : 0.0;
  }
  // The grammar was already checked, so anything left over here is a disagreement between this
  // parser and the conversion, reported as an invalid number.
  if (ec != std::errc() || ptr != cur_) return std::unexpected(error(std::string(kInvalidNumber)));
  return value;
}

std::expected<std::uint16_t, Error> TextReader::parse_hex4() {
  if (end_ - cur_ < 4) {
    // With fewer than four bytes left, the cursor moves to the end so that the EOF error is placed
    // at the end of the text.
    cur_ = end_;
    return std::unexpected(error(std::string(kEofString)));
  }
  std::uint16_t n = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = hex_value(*cur_++);
    if (h < 0) return std::unexpected(error("invalid escape"));
    n = static_cast<std::uint16_t>(n * 16 + h);
  }
  return n;
}

// The cursor is just past a backslash.
std::expected<void, Error> TextReader::parse_escape(std::string& out) {
  if (cur_ == end_) return std::unexpected(error(std::string(kEofString)));
  const char c = *cur_++;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      out.push_back(c);
      return {};
    case 'b':
      out.push_back('\b');
      return {};
    case 'f':
      out.push_back('\f');
      return {};
    case 'n':
      out.push_back('\n');
      return {};
    case 'r':
      out.push_back('\r');
      return {};
    case 't':
      out.push_back('\t');
      return {};
    case 'u':
      break;
    default:
      return std::unexpected(error("invalid escape"));
  }
  auto n = parse_hex4();
  if (!n) return std::unexpected(std::move(n.error()));
  // A trailing surrogate cannot start a pair, so it is refused here.
  if (*n >= 0xDC00 && *n <= 0xDFFF) {
    return std::unexpected(error("lone leading surrogate in hex escape"));
  }
  // Any code unit outside the surrogate ranges is one code point by itself.
  if (*n < 0xD800 || *n > 0xDBFF) {
    push_utf8(*n, out);
    return {};
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (const char expected : {'\\', 'u'}) {
    if (cur_ == end_) return std::unexpected(error(std::string(kEofString)));
    if (*cur_++ != expected) return std::unexpected(error("unexpected end of hex escape"));
  }
  auto n2 = parse_hex4();
  if (!n2) return std::unexpected(std::move(n2.error()));
  if (*n2 < 0xDC00 || *n2 > 0xDFFF) {
    return std::unexpected(error("lone leading surrogate in hex escape"));
  }
  push_utf8(((static_cast<std::uint32_t>(*n - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000, out);
  return {};
}

// Returns a view of the text itself when the string has no escapes. Otherwise the string is built
// in `scratch`, and the view into it is valid only until that scratch string is next used.
std::expected<std::string_view, Error> TextReader::parse_string(std::string& scratch) {
  ++cur_;  // opening quote
  const char* run = cur_;
  bool copied = false;
  for (;;) {
    // The bytes skip_plain passes over are part of the current run; the loop then handles
    // whichever byte it stops at.
    cur_ = skip_plain(cur_, end_);
    if (cur_ == end_) return std::unexpected(error(std::string(kEofString)));
    const auto c = static_cast<unsigned char>(*cur_);
    if (c == '"') {
      if (!copied) {
        std::string_view s(run, static_cast<std::size_t>(cur_ - run));
        ++cur_;
        return s;
      }
      scratch.append(run, cur_);
      ++cur_;
      return std::string_view(scratch);
    }
    if (c == '\\') {
      if (!copied) {
        // The first escape starts the copy; from then on each run of plain bytes is appended
        // before its escape is decoded.
        scratch.clear();
        copied = true;
      }
      scratch.append(run, cur_);
      ++cur_;
      auto e = parse_escape(scratch);
      if (!e) return std::unexpected(std::move(e.error()));
      run = cur_;
      continue;
    }
    if (c < 0x20) {
      ++cur_;
      return std::unexpected(
          error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // Non-ASCII bytes must form one whole UTF-8 sequence; a length of 0 means they do not.
    const std::size_t len = utf8_sequence(reinterpret_cast<const unsigned char*>(cur_),
                                          reinterpret_cast<const unsigned char*>(end_));
    if (len == 0) {
      ++cur_;
      return std::unexpected(error("invalid unicode code point"));
    }
    cur_ += len;
  }
}

// Matches the literal byte by byte, so "nul" at the end of the text is EOF and "nulx" is an error
// at the 'x'.
std::expected<void, Error> TextReader::parse_ident(std::string_view word) {
  for (const char c : word) {
    if (cur_ == end_) return std::unexpected(error(std::string(kEofValue)));
    if (*cur_++ != c) return std::unexpected(error("expected ident"));
  }
  return {};
}

// `first` decides the grammar: the first member must start with a quote, and each later one must
// follow a comma. The value true means a key string is at the cursor; false means '}' is there and
// has not yet been consumed.
std::expected<bool, Error> TextReader::next_member(bool& first) {
  if (!skip_ws()) return std::unexpected(peek_error("EOF while parsing an object"));
  char c = *cur_;
  if (c == '}') return false;
  if (first) {
    first = false;
    if (c == '"') return true;
    return std::unexpected(peek_error("key must be a string"));
  }
  if (c != ',') return std::unexpected(peek_error("expected `,` or `}`"));
  ++cur_;
  if (!skip_ws()) return std::unexpected(peek_error(std::string(kEofValue)));
  c = *cur_;
  if (c == '"') return true;
  // A '}' right after a comma is named as a trailing comma, not as a missing key.
  if (c == '}') return std::unexpected(peek_error("trailing comma"));
  return std::unexpected(peek_error("key must be a string"));
}

std::expected<void, Error> TextReader::parse_colon() {
  if (!skip_ws()) return std::unexpected(peek_error("EOF while parsing an object"));
  if (*cur_ != ':') return std::unexpected(peek_error("expected `:`"));
  ++cur_;
  return {};
}

std::expected<bool, Error> TextReader::next_element(bool& first) {
  if (!skip_ws()) return std::unexpected(peek_error("EOF while parsing a list"));
  const char c = *cur_;
  if (c == ']') return false;
  // The first element is not checked here; parse_node reports a byte that cannot start a value.
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') return std::unexpected(peek_error("expected `,` or `]`"));
  ++cur_;
  if (!skip_ws()) return std::unexpected(peek_error(std::string(kEofValue)));
  if (*cur_ == ']') return std::unexpected(peek_error("trailing comma"));
  return true;
}

std::expected<void, Error> TextReader::end_array() {
  // Accepts only the closing bracket. A comma followed by ']' is named as a trailing comma, and
  // anything else counts as trailing characters.
  if (!skip_ws()) return std::unexpected(peek_error("EOF while parsing a list"));
  if (*cur_ == ']') {
    ++cur_;
    return {};
  }
  if (*cur_ == ',') {
    ++cur_;
    if (skip_ws() && *cur_ == ']') return std::unexpected(peek_error("trailing comma"));
  }
  return std::unexpected(peek_error("trailing characters"));
}

std::expected<Value, Error> TextReader::parse_array() {
  auto entered = enter();
  if (!entered) return std::unexpected(std::move(entered.error()));
  ++cur_;  // '['
  // Elements gather on the reader's stack (nested containers use it above
  // ours), so the array is placed once, at its final size.
  ParseStack<Value>& stack = scratch_->elements;
  // Remembered so that close takes only this array's elements, even after nested arrays have
  // pushed and popped above it.
  const std::size_t base = stack.size();
  bool first = true;
  for (;;) {
    auto more = next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto v = parse_node();
    if (!v) return std::unexpected(std::move(v.error()));
    // Moved onto the stack, so the element's storage stays where it is; only the Value handle is
    // placed again by close.
    stack.push(std::move(*v), element_room());
  }
  ++cur_;  // ']'
  leave();
  auto array = close(stack, base);
  if (!array) return std::unexpected(std::move(array.error()));
  return Value(std::move(*array));
}

std::expected<Value, Error> TextReader::parse_object() {
  auto entered = enter();
  if (!entered) return std::unexpected(std::move(entered.error()));
  ++cur_;  // '{'
  // Members gather on the reader's stack (nested containers use it above
  // ours), so the object is placed once, at its final size. The stack may
  // move while a value is read: members are found by index.
  ParseStack<Member>& stack = scratch_->members;
  const std::size_t base = stack.size();
  // A new index for each object, so duplicate keys are merged within one object only.
  KeyIndex index;
  bool first = true;
  for (;;) {
    auto more = next_member(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto text = parse_string(scratch_->key);
    if (!text) return std::unexpected(std::move(text.error()));
    // The key may lie in the key scratch, which a nested object reuses:
    // it goes into the document before the value is read.
    auto key = in_document(*text);
    if (!key) return std::unexpected(std::move(key.error()));
    auto colon = parse_colon();
    if (!colon) return std::unexpected(std::move(colon.error()));
    // The prefetch is started before the value is read, so the table lookup overlaps with that
    // work.
    index.prefetch(key->view());
    auto v = parse_node();
    if (!v) return std::unexpected(std::move(v.error()));
    // A repeated key keeps its first member's place and takes the new value: {"a":1,"b":2,"a":3}
    // reads as a = 3, b = 2, in that order.
    if (Member* existing = index.find(stack.from(base), key->view())) {
      existing->value = std::move(*v);
    } else {
      stack.push(Member{std::move(*key), std::move(*v)}, member_room());
      // Called only after the push, so the index can record the new member's position at the back
      // of the span.
      index.added(stack.from(base));
    }
  }
  ++cur_;  // '}'
  leave();
  auto object = close(stack, base);
  if (!object) return std::unexpected(std::move(object.error()));
  return Value(std::move(*object));
}

std::expected<Value, Error> TextReader::parse_value() {
  auto node = parse_node();
  // A value that borrows nothing from a document is returned as it is, with no cell and no count.
  if (!node || !ValueAccess::is_borrowed(*node)) return node;
  Document& doc = document();
  // The cell lives in the document's own arena and points back to the document. The count taken
  // below belongs to the returned Value and is separate from the reader's own count.
  auto* cell = new (doc.allocate(sizeof(RootCell), alignof(RootCell))) RootCell{&doc, Value()};
  cell->root = std::move(*node);
  doc.ref();
  return ValueAccess::root(cell);
}

std::expected<Value, Error> TextReader::parse_node() {
  if (!skip_ws()) return std::unexpected(peek_error(std::string(kEofValue)));
  switch (*cur_) {
    case 'n': {
      auto r = parse_ident("null");
      if (!r) return std::unexpected(std::move(r.error()));
      return Value();
    }
    case 't':
    case 'f': {
      const bool b = *cur_ == 't';
      auto r = parse_ident(b ? std::string_view("true") : std::string_view("false"));
      if (!r) return std::unexpected(std::move(r.error()));
      return Value(b);
    }
    case '"': {
      // Strings that are values use a different scratch from keys, so reading a value never
      // overwrites a key that is still in use.
      auto s = parse_string(scratch_->value);
      if (!s) return std::unexpected(std::move(s.error()));
      auto text = in_document(*s);
      if (!text) return std::unexpected(std::move(text.error()));
      return std::expected<Value, Error>(std::in_place, std::move(*text));
    }
    case '[':
      return parse_array();
    case '{':
      return parse_object();
    default:
      break;
  }
  // Integers that fit are kept as UInt or Int; anything else becomes a double.
  if (*cur_ == '-' || is_digit(*cur_)) {
    auto n = parse_number();
    if (!n) return std::unexpected(std::move(n.error()));
    switch (n->kind) {
      case Number::Kind::UInt:
        return std::expected<Value, Error>(std::in_place, n->u);
      case Number::Kind::Int:
        return std::expected<Value, Error>(std::in_place, n->i);
      case Number::Kind::Double:
        return std::expected<Value, Error>(std::in_place, n->d);
    }
  }
  return std::unexpected(peek_error("expected value"));
}

// Checks the same grammar and depth limit as parse_node but builds nothing: keys and strings are
// parsed into the scratch strings and then dropped.
std::expected<void, Error> TextReader::skip_value() {
  if (!skip_ws()) return std::unexpected(peek_error(std::string(kEofValue)));
  const char c = *cur_;
  if (c == '[' || c == '{') {
    const bool is_array = c == '[';
    auto entered = enter();
    if (!entered) return std::unexpected(std::move(entered.error()));
    ++cur_;
    bool first = true;
    for (;;) {
      auto more = is_array ? next_element(first) : next_member(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      if (!is_array) {
        auto key = parse_string(scratch_->key);
        if (!key) return std::unexpected(std::move(key.error()));
        auto colon = parse_colon();
        if (!colon) return std::unexpected(std::move(colon.error()));
      }
      auto v = skip_value();
      if (!v) return v;
    }
    ++cur_;
    leave();
    return {};
  }
  if (c == '"') {
    auto s = parse_string(scratch_->value);
    if (!s) return std::unexpected(std::move(s.error()));
    return {};
  }
  auto v = parse_node();  // scalars: no allocation involved
  if (!v) return std::unexpected(std::move(v.error()));
  return {};
}

}  // namespace detail

std::expected<Value, Error> parse(std::string_view text) {
  return detail::catching_bad_alloc([text]() -> std::expected<Value, Error> {
    detail::TextReader reader(text);
    auto value = reader.parse_value();
    if (!value) return value;
    // Only whitespace may follow the single top-level value, so "1 2" fails here.
    if (reader.skip_ws()) return std::unexpected(reader.peek_error("trailing characters"));
    return value;
  });
}

}  // namespace qor::json
