/*
 * Builds the error messages that record reading reports, and reads record values either straight
 * off JSON text or from an already built Value. TextSource works on a TextReader cursor: peek()
 * names the next value's kind from its first byte without consuming it, the take_ methods consume
 * one value, and begin_object/begin_array enter one nesting level before stepping past the
 * bracket. ObjectCursor::next_key leaves that level again when it meets the closing brace.
 * ValueSource answers the same questions from a Value, and both describe an unexpected value in
 * the same "found" wording.
 */
#include <string>

#include "qor/json/record.hpp"

namespace qor::json {
namespace detail {
namespace {

// The double is written by write_double and wrapped in backticks, e.g. "floating point `1.5`".
std::string found_double(double d) {
  std::string out;
  write_double(d, out);
  return "floating point `" + out + "`";
}

// number_of: the Number that a numeric value holds.
Number number_of(const Value& v) {
  // UInt and Int keep their own kinds; every other type is read with as_double, so callers pass
  // only numeric values here.
  switch (v.type()) {
    case Value::Type::UInt:
      return Number{Number::Kind::UInt, v.as_uint(), 0, 0};
    case Value::Type::Int:
      return Number{Number::Kind::Int, 0, v.as_int(), 0};
    default:
      return Number{Number::Kind::Double, 0, 0, v.as_double()};
  }
}

}  // namespace

// For example, UInt 7 gives "integer `7`" and Int -3 gives "integer `-3`"; the trailing return is
// reached only for a kind outside the enum.
std::string found_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::UInt:
      return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::Int:
      return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::Double:
      return found_double(n.d);
  }
  return {};
}

// Only quotes and backslashes get a backslash in front, and every other byte is copied as it is,
// so a"b becomes string "a\"b".
std::string found_string(std::string_view s) {
  std::string out = "string \"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// For example, one name gives "expected `a`", two give "`a` or `b`", and three give "one of `a`,
// `b`, `c`"; a count of zero leaves nothing after "expected ".
std::string unknown_variant_message(std::string_view text, const std::string_view* names,
                                    std::size_t count) {
  std::string out = "unknown variant `";
  out.append(text);
  out.append("`, expected ");
  if (count > 2) out.append("one of ");
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out.append(count == 2 ? " or " : ", ");
    out.push_back('`');
    out.append(names[i]);
    out.push_back('`');
  }
  return out;
}

// ---- TextSource -------------------------------------------------------------

std::expected<Kind, Error> TextSource::peek() {
  // Running out of input after the whitespace is an EOF error at the cursor; only one byte is
  // looked at, so the take_ methods do the full checks.
  if (!r_.skip_ws()) return std::unexpected(r_.peek_error("EOF while parsing a value"));
  switch (r_.peek()) {
    case 'n':
      return Kind::Null;
    case 't':
    case 'f':
      return Kind::Bool;
    case '"':
      return Kind::String;
    case '[':
      return Kind::Array;
    case '{':
      return Kind::Object;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return Kind::Number;
    default:
      return std::unexpected(r_.peek_error("expected value"));
  }
}

// Scalars are read through so that the message can quote them and error() points just past them,
// while containers are only named. An error met while reading the scalar is returned in place of
// the type error.
Error TextSource::invalid_type(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::move(kind.error());
  std::string what;
  switch (*kind) {
    case Kind::Array:
      what = "sequence";
      break;
    case Kind::Object:
      what = "map";
      break;
    case Kind::Null: {
      if (auto r = take_null(); !r) return std::move(r.error());
      what = "null";
      break;
    }
    case Kind::Bool: {
      auto b = take_bool();
      if (!b) return std::move(b.error());
      what = *b ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Kind::String: {
      std::string s;
      if (auto r = take_string(s); !r) return std::move(r.error());
      what = found_string(s);
      break;
    }
    case Kind::Number: {
      auto n = take_number();
      if (!n) return std::move(n.error());
      what = found_number(*n);
      break;
    }
  }
  return r_.error(message::invalid_type(what, expected));
}

std::expected<bool, Error> TextSource::take_bool() {
  // Only the first byte picks the word, 't' for true and anything else for false; parse_ident then
  // checks every letter.
  const bool value = r_.peek() == 't';
  if (auto r = r_.parse_ident(value ? std::string_view("true") : std::string_view("false")); !r)
    return std::unexpected(std::move(r.error()));
  return value;
}

std::expected<void, Error> TextSource::take_string(std::string& out) {
  auto s = r_.parse_string(out);
  if (!s) return std::unexpected(std::move(s.error()));
  // parse_string leaves escaped text in `out` already; plain text is a view
  // into the input.
  if (s->data() != out.data()) out.assign(*s);
  return {};
}

std::expected<TextSource::ObjectCursor, Error> TextSource::begin_object() {
  // The depth limit is checked before the bracket is consumed; bump assumes peek() reported this
  // container.
  if (auto r = r_.enter(); !r) return std::unexpected(std::move(r.error()));
  r_.bump();
  return ObjectCursor(r_);
}

std::expected<TextSource::ArrayCursor, Error> TextSource::begin_array() {
  if (auto r = r_.enter(); !r) return std::unexpected(std::move(r.error()));
  r_.bump();
  return ArrayCursor(r_);
}

std::expected<std::optional<std::string_view>, Error> TextSource::ObjectCursor::next_key() {
  // first_ tells next_member whether a comma must come before this key.
  auto more = r_.next_member(first_);
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) {
    // bump and leave undo the bracket and the level taken by begin_object.
    r_.bump();  // '}'
    r_.leave();
    return std::optional<std::string_view>();
  }
  // The key is a view into the input or into the shared key scratch, so it holds only until the
  // next key is read.
  auto key = r_.parse_string(r_.key_scratch());
  if (!key) return std::unexpected(std::move(key.error()));
  if (auto colon = r_.parse_colon(); !colon) return std::unexpected(std::move(colon.error()));
  return std::optional<std::string_view>(*key);
}

// ---- ValueSource ------------------------------------------------------------

Error ValueSource::invalid_type(std::string_view expected) const {
  return Error(message::invalid_type(found(*v_), expected));
}

// Reading a number from a Value never fails.
std::expected<Number, Error> ValueSource::take_number() const { return number_of(*v_); }

}  // namespace detail

std::string found(const Value& value) {
  switch (value.type()) {
    case Value::Type::Null:
      return "null";
    case Value::Type::Bool:
      return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Type::UInt:
    case Value::Type::Int:
    case Value::Type::Double:
      return detail::found_number(detail::number_of(value));
    case Value::Type::String:
      return detail::found_string(value.as_string());
    case Value::Type::Array:
      return "sequence";
    case Value::Type::Object:
      return "map";
  }
  // Reached only for a type outside the enum.
  return "null";
}

namespace message {

std::string missing_field(std::string_view field) {
  return "missing field `" + std::string(field) + "`";
}
std::string duplicate_field(std::string_view field) {
  return "duplicate field `" + std::string(field) + "`";
}
std::string invalid_type(std::string_view found, std::string_view expected) {
  // For example, found "null" and expected "a string" give "invalid type: null, expected a
  // string".
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}
std::string unknown_variant(std::string_view text, const std::vector<std::string_view>& names) {
  return detail::unknown_variant_message(text, names.data(), names.size());
}

}  // namespace message
}  // namespace qor::json
