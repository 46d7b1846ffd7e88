#include "qor/debug_quote.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace qor {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void append_hex(std::string& out, std::uint32_t value) {
  char digits[8];
  int n = 0;
  do {
    digits[n++] = kHexDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  while (n > 0) out += digits[--n];
}

void append_byte_escape(std::string& out, std::uint8_t byte) {
  out += "\\x";
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0xF];
}

// needs_unicode_escape: whether the character would be invisible, ambiguous
// or would attach to its neighbour when printed as it stands.
bool needs_unicode_escape(UChar32 c) {
  const std::uint32_t category = U_GET_GC_MASK(c);
  // Cc, Cf, Cs, Co, Cn: controls, format characters, surrogates, private
  // use, unassigned.
  if ((category & U_GC_C_MASK) != 0) return true;
  // Zs, Zl, Zp: every separator except the plain ASCII space.
  if ((category & U_GC_Z_MASK) != 0) return c != U' ';
  return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) != 0;
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::int64_t length = static_cast<std::int64_t>(text.size());
  std::int64_t i = 0;
  while (i < length) {
    const std::int64_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      // Ill-formed: U8_NEXT took the longest ill-formed prefix (at least one
      // byte); show each of its bytes.
      for (std::int64_t k = start; k < i; ++k) append_byte_escape(out, bytes[k]);
      continue;
    }
    switch (c) {
      case U'"':
        out += "\\\"";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (needs_unicode_escape(c)) {
      out += "\\u{";
      append_hex(out, static_cast<std::uint32_t>(c));
      out += '}';
    } else {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  out += '"';
  return out;
}

}  // namespace qor
