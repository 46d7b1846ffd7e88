// The compact JSON writer.
//
// No whitespace; "," between members and elements, ":" after keys. Strings:
// '"' and '\\' escaped with a backslash; U+0008, U+0009, U+000A, U+000C and
// U+000D as \b \t \n \f \r; other characters below U+0020 as \u00xx (lower-case
// hex); everything else, U+007F and non-ASCII included, as its UTF-8 bytes.
// Integers in decimal; doubles in their shortest round-trip form (NaN and
// infinities, which JSON cannot hold, as null).
//
// Output is appended to one growable buffer. Pure: any thread.
#pragma once

#include <string>
#include <string_view>

#include "qor/json/value.hpp"

namespace qor::json {

// write: appends the compact text of `value` to `out`.
void write(const Value& value, std::string& out);
// to_string: the compact text of `value`.
std::string to_string(const Value& value);

// Pieces for writers of records.
void write_string(std::string_view text, std::string& out);
void write_uint(std::uint64_t n, std::string& out);
void write_int(std::int64_t n, std::string& out);
void write_double(double d, std::string& out);

}  // namespace qor::json
