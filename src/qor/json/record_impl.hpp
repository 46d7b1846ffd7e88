// Internal to the JSON layer: the generic record reader and writer behind
// record.hpp. Include record.hpp, not this file.
//
// One reader serves every record over two sources with one interface:
//   TextSource  - the text cursor (the envelope: one pass, first error wins,
//                 positions, repeated field names refused, skipped values
//                 checked for well-formedness), and
//   ValueSource - a json::Value (every payload: already parsed; read
//                 through const access, so a document is never copied out).
// The four points where the sources differ (repeated keys, surplus array
// elements, skipping, positions) live in the sources, never in the records.
#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "qor/json/reader.hpp"
#include "qor/json/value_access.hpp"
#include "qor/json/writer.hpp"

namespace qor::json::detail {

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

std::string found_number(const Number& n);
std::string found_string(std::string_view s);
inline constexpr std::string_view kSingleKey = "invalid value: map, expected map with a single key";

// The one way this file returns early: QOR_JSON_TRY(expr) returns expr's
// error, if any; QOR_JSON_TRY_BIND(name, expr) also keeps expr's result as
// `name` for what follows.
#define QOR_JSON_TRY(expr)                                   \
  do {                                                       \
    if (auto qor_json_r = (expr); !qor_json_r)               \
      return std::unexpected(std::move(qor_json_r.error())); \
  } while (false)
#define QOR_JSON_TRY_BIND(name, expr) \
  auto name = (expr);                 \
  if (!name) return std::unexpected(std::move(name.error()))

// ---- The text source ------------------------------------------------------

class TextSource {
 public:
  explicit TextSource(TextReader& reader) noexcept : r_(reader) {}

  [[nodiscard]] std::expected<Kind, Error> peek();
  Error error(std::string message) const { return r_.error(std::move(message)); }
  // invalid_type: "invalid type: <what is under the cursor>, expected <e>"
  // (or the syntax error met while reading what is there).
  Error invalid_type(std::string_view expected);

  [[nodiscard]] std::expected<Number, Error> take_number() { return r_.parse_number(); }
  [[nodiscard]] std::expected<bool, Error> take_bool();
  [[nodiscard]] std::expected<void, Error> take_null() { return r_.parse_ident("null"); }
  [[nodiscard]] std::expected<void, Error> take_string(std::string& out);
  [[nodiscard]] std::expected<Value, Error> take_value() { return r_.parse_value(); }

  class ObjectCursor {
   public:
    explicit ObjectCursor(TextReader& r) noexcept : r_(r) {}
    // next_key: the next key (valid until the next read), or nullopt after
    // the closing brace.
    [[nodiscard]] std::expected<std::optional<std::string_view>, Error> next_key();
    TextSource value() noexcept { return TextSource(r_); }
    [[nodiscard]] std::expected<void, Error> skip_value() { return r_.skip_value(); }
    std::optional<std::size_t> size() const noexcept { return std::nullopt; }
    Error error(std::string message) const { return r_.error(std::move(message)); }

   private:
    TextReader& r_;
    bool first_ = true;
  };

  class ArrayCursor {
   public:
    explicit ArrayCursor(TextReader& r) noexcept : r_(r) {}
    [[nodiscard]] std::expected<bool, Error> next() { return r_.next_element(first_); }
    TextSource element() noexcept { return TextSource(r_); }
    // close: after next() said there is no more.
    void close() noexcept {
      r_.bump();
      r_.leave();
    }
    // finish: after a record took all the elements it has fields for.
    [[nodiscard]] std::expected<void, Error> finish() {
      auto r = r_.end_array();
      if (r) r_.leave();
      return r;
    }
    Error error(std::string message) const { return r_.error(std::move(message)); }

   private:
    TextReader& r_;
    bool first_ = true;
  };

  [[nodiscard]] std::expected<ObjectCursor, Error> begin_object();
  [[nodiscard]] std::expected<ArrayCursor, Error> begin_array();

  // read_whole_object: the object under the cursor read as a generic value
  // and given to `read`, for a reading that must know the number of members
  // before it looks at the first one (an enumeration's {"name": null}). As in
  // any generic value, a repeated key is one member; an error of `read` gets
  // the position after the object.
  template <class Read>
  [[nodiscard]] std::expected<void, Error> read_whole_object(Read read);

 private:
  TextReader& r_;
};

// ---- The value source -----------------------------------------------------

class ValueSource {
 public:
  explicit ValueSource(const Value& value) noexcept : v_(&value) {}

  [[nodiscard]] std::expected<Kind, Error> peek() const noexcept {
    // By Value's types in their order: Null, Bool, UInt, Int, Double,
    // String, Array, Object.
    static_assert(static_cast<int>(Value::Type::Object) == 7);
    static constexpr Kind kKinds[] = {Kind::Null,   Kind::Bool,   Kind::Number, Kind::Number,
                                      Kind::Number, Kind::String, Kind::Array,  Kind::Object};
    return kKinds[static_cast<std::size_t>(v_->type())];
  }
  Error error(std::string message) const { return Error(std::move(message)); }
  Error invalid_type(std::string_view expected) const;

  [[nodiscard]] std::expected<Number, Error> take_number() const;
  [[nodiscard]] std::expected<bool, Error> take_bool() const { return v_->as_bool(); }
  [[nodiscard]] std::expected<void, Error> take_null() const noexcept { return {}; }
  [[nodiscard]] std::expected<void, Error> take_string(std::string& out) const {
    out = std::string(v_->as_string());  // made at its size, not grown in place
    return {};
  }
  [[nodiscard]] std::expected<Value, Error> take_value() const { return *v_; }
  // view_string: the string in place, valid as long as the value read (and,
  // for a built string of up to 13 bytes, held inside it, only while that
  // value stays where it is).
  std::string_view view_string() const { return v_->as_string(); }

  class ObjectCursor {
   public:
    explicit ObjectCursor(const Object& o) noexcept : o_(o) {}
    [[nodiscard]] std::expected<std::optional<std::string_view>, Error> next_key() noexcept {
      if (i_ == o_.size()) return std::optional<std::string_view>();
      return std::optional<std::string_view>(o_[i_++].key.view());
    }
    ValueSource value() noexcept { return ValueSource(o_[i_ - 1].value); }
    [[nodiscard]] std::expected<void, Error> skip_value() const noexcept { return {}; }
    std::optional<std::size_t> size() const noexcept { return o_.size(); }
    Error error(std::string message) const { return Error(std::move(message)); }

   private:
    const Object& o_;
    std::size_t i_ = 0;
  };

  class ArrayCursor {
   public:
    explicit ArrayCursor(const Array& a) noexcept : a_(a) {}
    [[nodiscard]] std::expected<bool, Error> next() const noexcept { return i_ < a_.size(); }
    ValueSource element() noexcept { return ValueSource(a_[i_++]); }
    void close() const noexcept {}
    [[nodiscard]] std::expected<void, Error> finish() const {
      if (i_ == a_.size()) return {};
      return std::unexpected(Error("invalid length " + std::to_string(a_.size()) +
                                   ", expected fewer elements in array"));
    }
    Error error(std::string message) const { return Error(std::move(message)); }

   private:
    const Array& a_;
    std::size_t i_ = 0;
  };

  // Each of these needs the kind that peek() gave; the accessor throws
  // std::logic_error otherwise, so none of them is noexcept.
  [[nodiscard]] std::expected<ObjectCursor, Error> begin_object() const {
    return ObjectCursor(v_->as_object());
  }
  [[nodiscard]] std::expected<ArrayCursor, Error> begin_array() const {
    return ArrayCursor(v_->as_array());
  }

  // read_whole_object: the value is already whole.
  template <class Read>
  [[nodiscard]] std::expected<void, Error> read_whole_object(Read read) {
    return read(*this);
  }

 private:
  const Value* v_;
};

template <class Read>
std::expected<void, Error> TextSource::read_whole_object(Read read) {
  QOR_JSON_TRY_BIND(object, r_.parse_value());
  ValueSource whole(*object);
  auto r = read(whole);
  if (!r && !r.error().is_out_of_memory()) return std::unexpected(error(r.error().message()));
  return r;
}

// ---- Field codecs -----------------------------------------------------------

template <class T>
struct Codec;  // one per field type

template <class T>
concept HasRecord = requires {
  Record<T>::fields;
  Record<T>::name;
};
template <class T>
concept HasEnum = requires {
  Enum<T>::members;
};
template <class R>
concept HasCustomRead = requires(Value&& v) {
  { Record<R>::read(std::move(v)) } -> std::same_as<std::expected<R, Error>>;
};

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class T>
struct IntCodec {
  template <class Src>
  static std::expected<void, Error> read(Src& src, T& out, std::string_view expected) {
    QOR_JSON_TRY_BIND(kind, src.peek());
    if (*kind != Kind::Number) return std::unexpected(src.invalid_type(expected));
    QOR_JSON_TRY_BIND(n, src.take_number());
    switch (n->kind) {
      case Number::Kind::UInt:
        if (n->u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
          out = static_cast<T>(n->u);
          return {};
        }
        break;
      case Number::Kind::Int:
        if constexpr (std::is_signed_v<T>) {
          if (n->i >= std::numeric_limits<T>::min()) {
            out = static_cast<T>(n->i);
            return {};
          }
        }
        break;
      case Number::Kind::Double:
        return std::unexpected(src.error(message::invalid_type(found_number(*n), expected)));
    }
    return std::unexpected(src.error(message::invalid_value(found_number(*n), expected)));
  }
  static Value to_value(T v) { return Value(v); }
  static void write_text(T v, std::string& out) {
    if constexpr (std::is_signed_v<T>) {
      write_int(v, out);
    } else {
      write_uint(v, out);
    }
  }
};

#define QOR_JSON_INT_CODEC(T, TEXT)                            \
  template <>                                                  \
  struct Codec<T> : IntCodec<T> {                              \
    static constexpr std::string_view kExpected = TEXT;        \
    template <class Src>                                       \
    static std::expected<void, Error> read(Src& src, T& out) { \
      return IntCodec<T>::read(src, out, kExpected);           \
    }                                                          \
  };
QOR_JSON_INT_CODEC(std::uint16_t, "u16")
QOR_JSON_INT_CODEC(std::uint32_t, "u32")
QOR_JSON_INT_CODEC(std::uint64_t, "u64")
QOR_JSON_INT_CODEC(std::int32_t, "i32")
#undef QOR_JSON_INT_CODEC

template <>
struct Codec<bool> {
  template <class Src>
  static std::expected<void, Error> read(Src& src, bool& out) {
    QOR_JSON_TRY_BIND(kind, src.peek());
    if (*kind != Kind::Bool) return std::unexpected(src.invalid_type("a boolean"));
    QOR_JSON_TRY_BIND(b, src.take_bool());
    out = *b;
    return {};
  }
  static Value to_value(bool v) { return Value(v); }
  static void write_text(bool v, std::string& out) { out.append(v ? "true" : "false"); }
};

template <>
struct Codec<std::string> {
  template <class Src>
  static std::expected<void, Error> read(Src& src, std::string& out) {
    QOR_JSON_TRY_BIND(kind, src.peek());
    if (*kind != Kind::String) return std::unexpected(src.invalid_type("a string"));
    return src.take_string(out);
  }
  static Value to_value(const std::string& v) { return Value(v); }
  static void write_text(const std::string& v, std::string& out) { write_string(v, out); }
};

// A string borrowed from the value read, valid as long as that value (and,
// for a built string of 13 bytes or fewer, which lies in the Value itself,
// only until that Value moves). Read from a value only: read from a text, a
// string that had escapes is decoded into reused scratch space (one that had
// none is a view into the text).
template <>
struct Codec<std::string_view> {
  static std::expected<void, Error> read(ValueSource& src, std::string_view& out) {
    QOR_JSON_TRY_BIND(kind, src.peek());
    if (*kind != Kind::String) return std::unexpected(src.invalid_type("a string"));
    out = src.view_string();
    return {};
  }
  static Value to_value(std::string_view v) { return Value(v); }
  static void write_text(std::string_view v, std::string& out) { write_string(v, out); }
};

template <>
struct Codec<Value> {
  template <class Src>
  static std::expected<void, Error> read(Src& src, Value& out) {
    QOR_JSON_TRY_BIND(v, src.take_value());
    out = std::move(*v);
    return {};
  }
  static Value to_value(const Value& v) { return v; }
  static void write_text(const Value& v, std::string& out) { write(v, out); }
};

template <class T>
struct Codec<std::optional<T>> {
  template <class Src>
  static std::expected<void, Error> read(Src& src, std::optional<T>& out) {
    QOR_JSON_TRY_BIND(kind, src.peek());
    if (*kind == Kind::Null) {
      out.reset();
      return src.take_null();
    }
    return Codec<T>::read(src, out.emplace());
  }
  static Value to_value(const std::optional<T>& v) { return v ? Codec<T>::to_value(*v) : Value(); }
  static void write_text(const std::optional<T>& v, std::string& out) {
    if (v) {
      Codec<T>::write_text(*v, out);
    } else {
      out.append("null");
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  template <class Src>
  static std::expected<void, Error> read(Src& src, std::vector<T>& out) {
    QOR_JSON_TRY_BIND(kind, src.peek());
    if (*kind != Kind::Array) return std::unexpected(src.invalid_type("a sequence"));
    QOR_JSON_TRY_BIND(array, src.begin_array());
    out.clear();
    for (;;) {
      QOR_JSON_TRY_BIND(more, array->next());
      if (!*more) break;
      auto element = array->element();
      QOR_JSON_TRY(Codec<T>::read(element, out.emplace_back()));
    }
    array->close();
    return {};
  }
  static Value to_value(const std::vector<T>& v) {
    Array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(Codec<T>::to_value(e));
    return Value(std::move(a));
  }
  static void write_text(const std::vector<T>& v, std::string& out) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      Codec<T>::write_text(v[i], out);
    }
    out.push_back(']');
  }
};

std::string unknown_variant_message(std::string_view text, const std::string_view* names,
                                    std::size_t count);

// A member-name enumeration: "name", or {"name": null}.
template <class E>
requires HasEnum<E>
struct Codec<E> {
  static constexpr auto& kMembers = Enum<E>::members;

  static std::expected<void, Error> lookup(std::string_view text, E& out, auto& where) {
    for (const auto& [name, value] : kMembers) {
      if (name == text) {
        out = value;
        return {};
      }
    }
    std::array<std::string_view, kMembers.size()> names{};
    for (std::size_t i = 0; i < kMembers.size(); ++i) names[i] = kMembers[i].first;
    return std::unexpected(where.error(unknown_variant_message(text, names.data(), names.size())));
  }

  template <class Src>
  static std::expected<void, Error> read(Src& src, E& out) {
    QOR_JSON_TRY_BIND(kind, src.peek());
    if (*kind == Kind::String) {
      std::string text;
      QOR_JSON_TRY(src.take_string(text));
      return lookup(text, out, src);
    }
    if (*kind != Kind::Object) return std::unexpected(src.invalid_type("string or map"));
    // How many members the object has decides, whatever its keys: the
    // source hands it over whole (see ObjectAsValue).
    return src.read_whole_object([&out](ValueSource& object) { return read_object(object, out); });
  }
  // read_object: {"name": null}, an object of one member naming a member.
  static std::expected<void, Error> read_object(ValueSource& src, E& out) {
    QOR_JSON_TRY_BIND(object, src.begin_object());
    if (*object->size() != 1) return std::unexpected(object->error(std::string(kSingleKey)));
    QOR_JSON_TRY_BIND(key, object->next_key());
    QOR_JSON_TRY(lookup(**key, out, *object));
    auto content = object->value();
    QOR_JSON_TRY_BIND(content_kind, content.peek());
    if (*content_kind != Kind::Null) return std::unexpected(content.invalid_type("unit"));
    return {};
  }
  static std::string_view name_of(E v) {
    for (const auto& [name, value] : kMembers)
      if (value == v) return name;
    return kMembers[0].first;  // unreachable for a valid member
  }
  static Value to_value(E v) { return Value(static_string(name_of(v))); }
  static void write_text(E v, std::string& out) { write_string(name_of(v), out); }
};

template <class F>
struct FieldTraits;
template <class R, class T>
struct FieldTraits<Field<R, T>> {
  using type = T;
};

// A record: object form, array form, defaults, and every error of the rules.
template <class R>
struct RecordCodec {
  static constexpr auto& kFields = Record<R>::fields;
  static constexpr std::size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(kFields)>>;
  using Indices = std::make_index_sequence<kCount>;

  template <std::size_t I>
  using FieldType = typename FieldTraits<std::remove_cvref_t<decltype(std::get<I>(kFields))>>::type;

  template <std::size_t... I>
  static constexpr std::array<std::string_view, kCount> names(std::index_sequence<I...>) {
    return {std::get<I>(kFields).name...};
  }
  static constexpr std::array<std::string_view, kCount> kNames = names(Indices{});

  static std::string struct_text() { return "struct " + std::string(Record<R>::name); }

  static std::string too_short(std::size_t i) {
    return "invalid length " + std::to_string(i) + ", expected " + struct_text() + " with " +
           std::to_string(kCount) + (kCount == 1 ? " element" : " elements");
  }
  static std::string missing_field(std::size_t i) { return message::missing_field(kNames[i]); }

  static std::size_t field_index(std::string_view key) noexcept {
    for (std::size_t i = 0; i < kCount; ++i)
      if (kNames[i] == key) return i;
    return kCount;
  }

  template <std::size_t I, class Src>
  static std::expected<void, Error> read_field(Src& src, R& out) {
    return Codec<FieldType<I>>::read(src, out.*(std::get<I>(kFields).member));
  }
  // read_field_at: field `index` (below kCount) read; the result is
  // returned as made, never assigned.
  template <std::size_t I = 0, class Src>
  static std::expected<void, Error> read_field_at(std::size_t index, Src& src, R& out) {
    static_assert(kCount > 0, "a record has fields");
    if constexpr (I + 1 >= kCount) {
      return read_field<I>(src, out);
    } else {
      if (index == I) return read_field<I>(src, out);
      return read_field_at<I + 1>(index, src, out);
    }
  }

  // missing: a field not given takes its default, or fails when required
  // with the message `required(I)`.
  template <std::size_t I, class Where>
  static std::expected<void, Error> missing(R& out, const Where& where,
                                            std::string (*required)(std::size_t)) {
    const auto& f = std::get<I>(kFields);
    if (f.missing == Missing::Error) return std::unexpected(where.error(required(I)));
    out.*(f.member) = FieldType<I>{};
    return {};
  }
  // settle: the fields not given, in declared order; the first required one
  // fails.
  template <class Where, std::size_t... I>
  static std::expected<void, Error> settle(const std::array<bool, kCount>& seen, R& out,
                                           const Where& where, std::string (*required)(std::size_t),
                                           std::index_sequence<I...>) {
    std::expected<void, Error> result;
    (void)((seen[I] ? false : !(result = missing<I>(out, where, required))) || ...);
    return result;
  }

  template <class Src>
  static std::expected<void, Error> read_object(Src& src, R& out) {
    QOR_JSON_TRY_BIND(object, src.begin_object());
    std::array<bool, kCount> seen{};
    for (;;) {
      QOR_JSON_TRY_BIND(key, object->next_key());
      if (!*key) break;
      const std::size_t index = field_index(**key);
      if (index == kCount) {
        QOR_JSON_TRY(object->skip_value());
        continue;
      }
      if (seen[index]) {
        return std::unexpected(object->error(message::duplicate_field(kNames[index])));
      }
      seen[index] = true;
      auto value = object->value();
      QOR_JSON_TRY(read_field_at(index, value, out));
    }
    return settle(seen, out, src, &missing_field, Indices{});
  }

  template <class Src>
  static std::expected<void, Error> read_array(Src& src, R& out) {
    QOR_JSON_TRY_BIND(array, src.begin_array());
    std::array<bool, kCount> seen{};
    std::size_t given = 0;
    for (; given < kCount; ++given) {
      QOR_JSON_TRY_BIND(more, array->next());
      if (!*more) break;
      auto element = array->element();
      QOR_JSON_TRY(read_field_at(given, element, out));
      seen[given] = true;
    }
    if (given == kCount) return array->finish();
    QOR_JSON_TRY(settle(seen, out, *array, &too_short, Indices{}));
    array->close();
    return {};
  }

  template <class Src>
  static std::expected<void, Error> read(Src& src, R& out) {
    QOR_JSON_TRY_BIND(kind, src.peek());
    if (*kind == Kind::Object) return read_object(src, out);
    if (*kind == Kind::Array) return read_array(src, out);
    return std::unexpected(src.invalid_type(struct_text()));
  }

  template <std::size_t I>
  static bool omitted(const R& r) {
    const auto& f = std::get<I>(kFields);
    if constexpr (kIsOptional<FieldType<I>>) {
      return f.output == Output::OmitIfAbsent && !(r.*(f.member)).has_value();
    } else {
      return false;
    }
  }

  template <std::size_t I>
  static void put_member(const R& r, Object& object) {
    if (omitted<I>(r)) return;
    object.push_back(Member{static_string(kNames[I]),
                            Codec<FieldType<I>>::to_value(r.*(std::get<I>(kFields).member))});
  }
  template <std::size_t... I>
  static Value to_value_at(const R& r, std::index_sequence<I...>) {
    Object object;
    object.reserve(kCount);
    (put_member<I>(r, object), ...);
    return Value(std::move(object));
  }
  static Value to_value(const R& r) { return to_value_at(r, Indices{}); }

  template <std::size_t I>
  static void write_member(const R& r, std::string& out, bool& first) {
    if (omitted<I>(r)) return;
    if (!first) out.push_back(',');
    first = false;
    write_string(kNames[I], out);
    out.push_back(':');
    Codec<FieldType<I>>::write_text(r.*(std::get<I>(kFields).member), out);
  }
  template <std::size_t... I>
  static void write_text_at(const R& r, std::string& out, std::index_sequence<I...>) {
    out.push_back('{');
    bool first = true;
    (write_member<I>(r, out, first), ...);
    out.push_back('}');
  }
  static void write_text(const R& r, std::string& out) { write_text_at(r, out, Indices{}); }
};

template <class R>
requires HasRecord<R>
struct Codec<R> : RecordCodec<R> {
};

// kBorrows<T>: T holds a std::string_view read from the value, somewhere
// within it. Such a type is read only by read_in_place, whose caller keeps
// the value; from_value and read_as would leave its views dangling.
template <class T>
inline constexpr bool kBorrows = false;
template <>
inline constexpr bool kBorrows<std::string_view> = true;
template <class T>
inline constexpr bool kBorrows<std::optional<T>> = kBorrows<T>;
template <class T>
inline constexpr bool kBorrows<std::vector<T>> = kBorrows<T>;
template <class R, std::size_t... I>
constexpr bool fields_borrow(std::index_sequence<I...>) {
  return (kBorrows<typename RecordCodec<R>::template FieldType<I>> || ...);
}
template <class R>
requires HasRecord<R>
inline constexpr bool kBorrows<R> = fields_borrow<R>(typename RecordCodec<R>::Indices{});

}  // namespace qor::json::detail

namespace qor::json {

// Each of these returns Error::out_of_memory() rather than throwing when an
// allocation fails; what was built so far is released.

namespace detail {

template <class R, class... Text>
std::expected<R, Error> read_text(Text... text) {
  TextReader reader(text...);
  TextSource source(reader);
  R out{};
  QOR_JSON_TRY(Codec<R>::read(source, out));
  if (reader.skip_ws()) return std::unexpected(reader.peek_error("trailing characters"));
  return out;
}

// from_owned_text: from_text over the first `size` bytes of `text`, which
// the values read keep alive (their strings point into it) as long as they
// need it.
template <class R>
std::expected<R, Error> from_owned_text(Block text, std::size_t size) {
  return catching_bad_alloc([&]() -> std::expected<R, Error> {
    const std::string_view view(text.get(), size);
    return read_text<R>(view, Document::create_owning(std::move(text), size));
  });
}

// read_value: T read from `value`.
template <class T>
std::expected<T, Error> read_value(const Value& value) {
  return catching_bad_alloc([&value]() -> std::expected<T, Error> {
    ValueSource source(value);
    T out{};
    QOR_JSON_TRY(Codec<T>::read(source, out));
    return out;
  });
}

// read_in_place: T read from `value`, its std::string_view fields pointing
// into it: they are valid while `value` (or a copy sharing its document)
// lives and is not changed. A built string of 13 bytes or fewer is held in
// its Value itself, so a view of it also dies when that Value moves (as with
// std::string's small buffer); a value read from text has none until it is
// copied out of its document.
template <class T>
std::expected<T, Error> read_in_place(const Value& value) {
  return read_value<T>(value);
}

}  // namespace detail

template <class R>
std::expected<R, Error> from_text(std::string_view text) {
  return detail::catching_bad_alloc([text] { return detail::read_text<R>(text); });
}

template <class R>
std::expected<R, Error> from_value(Value value) {
  static_assert(!detail::kBorrows<R>, "a record of views is read with detail::read_in_place");
  if constexpr (detail::HasCustomRead<R>) {
    return detail::catching_bad_alloc([&value] { return Record<R>::read(std::move(value)); });
  } else {
    return detail::read_value<R>(value);
  }
}

template <class T>
std::expected<T, Error> read_as(const Value& value) {
  static_assert(!detail::kBorrows<T>, "a record of views is read with detail::read_in_place");
  return detail::read_value<T>(value);
}

template <class R>
std::expected<Value, Error> to_value(const R& record) {
  return detail::catching_bad_alloc(
      [&record]() -> std::expected<Value, Error> { return detail::Codec<R>::to_value(record); });
}

// On failure `out` may hold part of the text.
template <class R>
std::expected<void, Error> to_text(const R& record, std::string& out) {
  return detail::catching_bad_alloc([&]() -> std::expected<void, Error> {
    detail::Codec<R>::write_text(record, out);
    return {};
  });
}

}  // namespace qor::json

#undef QOR_JSON_TRY
#undef QOR_JSON_TRY_BIND
