// ValueAccess: how the text reader builds the values that live in a document,
// which no public constructor makes.
//
// Internal to the JSON layer.
#pragma once

#include <cstdint>
#include <string_view>

#include "qor/json/value.hpp"

namespace qor::json::detail {

struct ValueAccess {
  // A string or key whose bytes a document (or the program) keeps alive.
  static String borrowed_string(std::string_view s, Storage storage = Storage::Borrowed) noexcept {
    String out;
    out.storage_ = storage;
    out.size_ = static_cast<std::uint32_t>(s.size());
    out.data_ = s.data();
    return out;
  }
  // A container whose elements a document holds.
  template <class T>
  static Sequence<T> borrowed_sequence(T* data, std::size_t size) noexcept {
    Sequence<T> out;
    out.storage_ = Storage::Borrowed;
    out.size_ = static_cast<std::uint32_t>(size);
    out.data_ = data;
    return out;
  }
  // A value holding a document's root, and with it one count of the
  // document (which the caller has taken).
  static Value root(RootCell* cell) noexcept { return Value(Value::RootTag{}, cell); }
  static bool is_borrowed(const Value& v) noexcept { return v.head_.storage == Storage::Borrowed; }
};

// static_string: a string value or key over text with static lifetime (a
// record's field name), copied as a pointer.
inline String static_string(std::string_view s) noexcept {
  return ValueAccess::borrowed_string(s, Storage::Static);
}

}  // namespace qor::json::detail
