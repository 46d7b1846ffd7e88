// Base64Error: why decode_b64 refused a text (base64.hpp), and where. A
// header of its own so that what carries one (IoError) need not see the
// decoder's interface.
//
// A plain value; text() is defined with the decoder (base64.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qor {

// Base64Error: what was wrong with the text, and where.
class Base64Error {
 public:
  enum class Fault : std::uint8_t {
    InvalidSymbol,      // a byte outside the alphabet, or '=' where data must be
    InvalidLength,      // length not a multiple of four
    InvalidLastSymbol,  // last symbol has bits set beyond the last whole byte
    InvalidPadding,     // the final group ends in more '=' than any data needs
  };

  Base64Error(Fault fault, std::size_t offset, std::uint8_t byte = 0)
      : fault_(fault), offset_(offset), byte_(byte) {}

  Fault fault() const noexcept { return fault_; }
  // Offset of the offending byte (InvalidSymbol, InvalidLastSymbol); the text
  // length for InvalidLength; the offset of the first '=' of the run for
  // InvalidPadding.
  std::size_t offset() const noexcept { return offset_; }
  // The offending byte (InvalidSymbol, InvalidLastSymbol), '=' for
  // InvalidPadding, 0 for InvalidLength.
  std::uint8_t byte() const noexcept { return byte_; }

  // The fault and where: "invalid symbol 0x20 at offset 0", "invalid symbol
  // '=' at offset 2", "invalid length 5", "invalid last symbol 'B' at offset
  // 3", "invalid padding at offset 1". Bytes 0x21..0x7e are shown quoted,
  // all others (the blank included) as two hex digits.
  std::string text() const;

  bool operator==(const Base64Error&) const = default;

 private:
  Fault fault_;
  std::size_t offset_;
  std::uint8_t byte_;
};

}  // namespace qor
