// debug_quote: the quoted form of a text, for error messages that show a
// received value (e.g. an unexpected frame kind) so that a reader sees
// exactly which characters arrived.
//
// A pure function: no state, callable from any thread, never fails.
#pragma once

#include <string>
#include <string_view>

namespace qor {

// debug_quote: `text` between double quotes, escaped:
//   - a backslash before every double quote and backslash;
//   - tab, carriage return, line feed and NUL as \t, \r, \n and \0;
//   - other unprintable characters (controls, format characters, separators
//     other than the ASCII space, private use, unassigned code points) and
//     grapheme extenders (combining marks and the like) as \u{h...}: the code
//     point in lower-case hexadecimal without leading zeros;
//   - every byte that is not part of well-formed UTF-8 as \x followed by two
//     lower-case hexadecimal digits (an encoded surrogate is ill-formed, so it
//     shows this way);
//   - every other character, ASCII or not, as it stands.
std::string debug_quote(std::string_view text);

}  // namespace qor
