// json::Value: the generic JSON value that every payload travels as.
//
// One of null, boolean, number, string, array, object. A number is held as
// one of three kinds: a non-negative integer (UInt, 0..2^64-1), a negative
// integer (Int, -2^63..-1) or a double. An object is an ordered list of
// members that keeps the order in which keys first appeared; the text reader
// merges a repeated key into the first one's place with the last value, so an
// object read from text holds each key once.
//
// Copying, comparing and destroying a value never recurse, however deeply it
// is nested: nested containers are walked on an explicit stack. (Values read
// from text nest at most 127 levels; values built in code have no limit.)
//
// A Value is a plain value type: not synchronised, any one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qor::json {

class Value;
struct Member;

using Array = std::vector<Value>;
using Object = std::vector<Member>;

class Value {
 public:
  enum class Type : std::uint8_t { Null, Bool, UInt, Int, Double, String, Array, Object };

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}                       // NOLINT: JSON null
  Value(bool b) noexcept : data_(b) {}                    // NOLINT
  Value(std::string s) noexcept : data_(std::move(s)) {}  // NOLINT
  Value(std::string_view s) : data_(std::string(s)) {}    // NOLINT
  Value(const char* s) : data_(std::string(s)) {}         // NOLINT
  Value(Array a) noexcept : data_(std::move(a)) {}        // NOLINT
  Value(Object o) noexcept;                               // NOLINT: defined below Member
  // Integers keep the two integer kinds apart: a negative one is Int, every
  // other one UInt, whatever C++ type it came from.
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Value(I i)
  noexcept {  // NOLINT
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        data_ = static_cast<std::int64_t>(i);
        return;
      }
    }
    data_ = static_cast<std::uint64_t>(i);
  }
  Value(double d) noexcept : data_(d) {}  // NOLINT

  Value(const Value& other);
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&&) noexcept = default;
  ~Value();

  Type type() const noexcept { return static_cast<Type>(data_.index()); }
  bool is_null() const noexcept { return type() == Type::Null; }

  // Accessors; each requires the matching type().
  bool as_bool() const { return std::get<bool>(data_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(data_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(data_); }
  double as_double() const { return std::get<double>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // find: the value of the member named `key` of an object, or nullptr (also
  // when this is no object).
  const Value* find(std::string_view key) const noexcept;

  friend bool operator==(const Value& a, const Value& b);

 private:
  // release_children: takes apart a container's nested children without
  // deep recursion; the destructor calls it for arrays and objects only, so
  // that destroying a scalar or a string (most values, and every moved-from
  // temporary) stays inline.
  void release_children() noexcept;

  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      data_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// Out of the class because Member must be complete here: some standard
// libraries instantiate std::vector<Member>'s members where this is defined.
inline Value::Value(Object o) noexcept : data_(std::move(o)) {}
inline Value::~Value() {
  if (const Type t = type(); t == Type::Array || t == Type::Object) release_children();
}

}  // namespace qor::json
