// The record rules: one declarative field table per record, one generic
// reader and writer for every record.
//
// A record opts in by specialising json::Record<R> with its name and its
// fields in declared order (the order of keys on output and of elements in
// the array form):
//
//   template <> struct json::Record<Hello> {
//     static constexpr std::string_view name = "Hello";
//     static constexpr auto fields = std::tuple{
//         json::field("protocol_version", &Hello::protocol_version),
//         json::field("role", &Hello::role)};
//   };
//
// A member-name enumeration opts in by specialising json::Enum<E>:
//
//   template <> struct json::Enum<Role> {
//     static constexpr std::array members{std::pair{std::string_view("broker"), Role::Broker},
//                                         std::pair{std::string_view("brain"), Role::Brain}};
//   };
//
// Field types: std::uint16_t, std::uint32_t, std::uint64_t, std::int32_t,
// bool, std::string, json::Value (any JSON value), std::optional<T>,
// std::vector<R> (a list of records), an Enum<E>, and another Record<R>.
//
// When missing: Missing::Error (required) or Missing::Default, which gives the
// type's empty value: false, 0, empty text, empty list, null, or absent for an
// optional field. Output::OmitIfAbsent leaves an absent optional field out of
// the output instead of writing null.
//
// A record whose JSON form departs from the rules may add to its Record<R>
//   static std::expected<R, Error> read(Value&& value);
// which from_value<R> then uses; it is built from the primitives at the end
// of this file.
//
// Every call that can fail returns Error::out_of_memory() when an allocation
// fails, rather than throwing std::bad_alloc.
//
// Everything here is pure: any thread, no shared state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "qor/json/error.hpp"
#include "qor/json/value.hpp"

namespace qor::json {

enum class Missing : std::uint8_t { Error, Default };
enum class Output : std::uint8_t { Always, OmitIfAbsent };

template <class R, class T>
struct Field {
  std::string_view name;
  T R::*member;
  Missing missing;
  Output output;
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view name, T R::*member, Missing missing = Missing::Error,
                            Output output = Output::Always) {
  return Field<R, T>{name, member, missing, output};
}

template <class R>
struct Record;  // specialised per record
template <class E>
struct Enum;  // specialised per enumeration

// from_text: reads R from JSON text holding exactly one value (whitespace
// around it allowed). Errors carry the position.
template <class R>
[[nodiscard]] std::expected<R, Error> from_text(std::string_view text);

// from_value: reads R from a generic value, which it takes over. Strings are
// copied out of it; a value read from text is never copied out of its
// document whole.
template <class R>
[[nodiscard]] std::expected<R, Error> from_value(Value value);

// to_value / to_text: the record as a JSON object (compact text appended to
// `out`). Encoding the library's records does not fail; the result type lets
// callers say what a failure would mean.
template <class R>
[[nodiscard]] std::expected<Value, Error> to_value(const R& record);
template <class R>
[[nodiscard]] std::expected<void, Error> to_text(const R& record, std::string& out);

// ---- Primitives for records with a reader of their own -------------------

// found: what a value is, as error texts name it: "null", "boolean `true`",
// "integer `-1`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string found(const Value& value);

// read_as: reads `value` as a field of type T, with the same errors as a
// field of that type inside a record.
template <class T>
[[nodiscard]] std::expected<T, Error> read_as(const Value& value);

// The error messages of the record rules.
namespace message {
std::string missing_field(std::string_view field);    // "missing field `f`"
std::string duplicate_field(std::string_view field);  // "duplicate field `f`"
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
// "unknown variant `t`, expected `a` or `b`" (one name alone; three or more
// after "one of ", separated by ", ").
std::string unknown_variant(std::string_view text, const std::vector<std::string_view>& names);
}  // namespace message

}  // namespace qor::json

#include "qor/json/record_impl.hpp"  // IWYU pragma: export
