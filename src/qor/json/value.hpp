// json::Value: the generic JSON value that every payload travels as.
//
// One of null, boolean, number, string, array, object. A number is held as
// one of three kinds: a non-negative integer (UInt, 0..2^64-1), a negative
// integer (Int, -2^63..-1) or a double. An object is an ordered list of
// members that keeps the order in which keys first appeared; the text reader
// merges a repeated key into the first one's place with the last value, so an
// object read from text holds each key once.
//
// Copying and comparing a value never recurse, however deeply it is nested:
// nested containers are walked on an explicit stack. Destruction recurses at
// most 64 levels and takes deeper values apart iteratively, without
// allocating. (Values read from text nest at most 127 levels; values built in
// code have no limit.) A copy that runs out of memory throws std::bad_alloc
// and leaves nothing behind.
//
// A moved-from value is null. Accessing a value as a kind it does not hold
// throws std::logic_error.
//
// A Value is a plain value type: not synchronised, any one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "qor/json/pool.hpp"

namespace qor::json {

class Value;
struct Member;

namespace detail {
template <class T, class... U>
inline constexpr bool is_one_of = (std::is_same_v<T, U> || ...);
// The integer types a Value takes as a number: neither bool nor a character
// type (std::int8_t and std::uint8_t are character types, so they are
// refused too).
template <class C>
inline constexpr bool is_character = is_one_of<std::remove_cv_t<C>, char, signed char,
                                               unsigned char, wchar_t, char8_t, char16_t, char32_t>;
template <class I>
inline constexpr bool is_json_integer =
    std::is_integral_v<I> && !is_character<I> && !std::is_same_v<std::remove_cv_t<I>, bool>;
}  // namespace detail

// Container storage comes from PoolAllocator (pool.hpp).
using Array = std::vector<Value, PoolAllocator<Value>>;
using Object = std::vector<Member, PoolAllocator<Member>>;

class Value {
 public:
  enum class Type : std::uint8_t { Null, Bool, UInt, Int, Double, String, Array, Object };

  // A Value converts implicitly from what it can hold, so that values are
  // written as plain literals: Value(Array{1, "x", true, nullptr}).
  // NOLINTBEGIN(google-explicit-constructor)
  Value() noexcept {}
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : type_(Type::Bool), b_(b) {}
  Value(std::string s) noexcept : type_(Type::String), s_(std::move(s)) {}
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(Array a) noexcept : type_(Type::Array), a_(std::move(a)) {}
  Value(Object o) noexcept;  // defined below Member
  // Integers keep the two integer kinds apart: a negative one is Int, every
  // other one UInt, whatever C++ type it came from. Character types are not
  // numbers here: Value('x') does not compile rather than being 120.
  template <class I>
  requires(detail::is_json_integer<I>) Value(I i)
  noexcept : type_(Type::UInt), u_(static_cast<std::uint64_t>(i)) {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        type_ = Type::Int;
        i_ = static_cast<std::int64_t>(i);
      }
    }
  }
  Value(double d) noexcept : type_(Type::Double), d_(d) {}
  template <class C>
  requires(detail::is_character<C>) Value(C)
  = delete;
  // NOLINTEND(google-explicit-constructor)

  Value(const Value& other);
  // A moved-from value is null.
  Value(Value&& other) noexcept { take(other); }
  Value& operator=(const Value& other);
  // `other` may be nested inside this value: it is taken out first.
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      Value taken(std::move(other));
      reset();
      take(taken);
    }
    return *this;
  }
  ~Value() { reset(); }

  Type type() const noexcept { return type_; }
  bool is_null() const noexcept { return type_ == Type::Null; }

  // Accessors; each requires the matching type() and throws
  // std::logic_error ("json::Value: wrong type") otherwise.
  bool as_bool() const { return check(Type::Bool), b_; }
  std::uint64_t as_uint() const { return check(Type::UInt), u_; }
  std::int64_t as_int() const { return check(Type::Int), i_; }
  double as_double() const { return check(Type::Double), d_; }
  const std::string& as_string() const { return check(Type::String), s_; }
  std::string& as_string() { return check(Type::String), s_; }
  const Array& as_array() const { return check(Type::Array), a_; }
  Array& as_array() { return check(Type::Array), a_; }
  const Object& as_object() const { return check(Type::Object), o_; }
  Object& as_object() { return check(Type::Object), o_; }

  // find: the value of the member named `key` of an object, or nullptr (also
  // when this is no object).
  const Value* find(std::string_view key) const noexcept;

  friend bool operator==(const Value& a, const Value& b);

 private:
  void check(Type t) const {
    if (type_ != t) [[unlikely]]
      wrong_type();
  }
  [[noreturn]] static void wrong_type();

  // take: moves `other`'s content into this (which holds nothing) and leaves
  // `other` null. Inline: parsing moves every value several times.
  void take(Value& other) noexcept;
  // copy_scalar: copies a boolean's or number's content (not the type).
  void copy_scalar(const Value& other) noexcept;
  // reset: releases the content; this is null afterwards. Scalars cost a
  // compare; containers go out of line.
  void reset() noexcept;
  // release_container: destroys a container; past a few dozen levels of
  // nesting it hands over to release_deep(). Neither recurses without bound
  // nor allocates.
  void release_container() noexcept;
  void destroy_container() noexcept;
  void release_deep() noexcept;
  bool has_children() const noexcept;
  // pop_child / push_child: the last child of a non-empty container taken
  // out, and a child put back in the slot that pop_child just freed.
  Value pop_child() noexcept;
  void push_child(Value&& child) noexcept;

  Type type_ = Type::Null;
  union {
    bool b_;
    std::uint64_t u_;
    std::int64_t i_;
    double d_;
    std::string s_;
    Array a_;
    Object o_;
  };
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// Out of the class because Member must be complete here: some standard
// libraries instantiate std::vector<Member>'s members where this is defined.
inline Value::Value(Object o) noexcept : type_(Type::Object), o_(std::move(o)) {}

inline void Value::take(Value& other) noexcept {
  switch (other.type_) {
    case Type::String:
      new (&s_) std::string(std::move(other.s_));
      other.s_.~basic_string();
      break;
    case Type::Array:
      new (&a_) Array(std::move(other.a_));
      other.a_.~Array();
      break;
    case Type::Object:
      new (&o_) Object(std::move(other.o_));
      other.o_.~Object();
      break;
    default:
      copy_scalar(other);
      break;
  }
  type_ = other.type_;
  other.type_ = Type::Null;
}

inline void Value::copy_scalar(const Value& other) noexcept {
  switch (other.type_) {
    case Type::Bool:
      b_ = other.b_;
      break;
    case Type::UInt:
      u_ = other.u_;
      break;
    case Type::Int:
      i_ = other.i_;
      break;
    case Type::Double:
      d_ = other.d_;
      break;
    default:
      break;  // null has no content; the others are not scalars
  }
}

inline void Value::reset() noexcept {
  if (type_ == Type::String) {
    s_.~basic_string();
  } else if (type_ >= Type::Array) {
    release_container();
  }
  type_ = Type::Null;
}

}  // namespace qor::json
