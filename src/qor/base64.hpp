// decode_b64: strict standard Base64 (the alphabet A-Z a-z 0-9 + /, '='
// padding), the form every "data_b64" field of the protocol carries.
//
// Strict means: the length is a multiple of four; padding is required and
// canonical ("=" only at the end, exactly as many as the data needs); the
// bits of the last symbol beyond the last whole byte are zero; no byte
// outside the alphabet is skipped, whitespace included. The empty text
// decodes to no bytes.
//
// Faults are reported in this order, so the one reported is the earliest:
//   - length not a multiple of four: InvalidLength (missing padding shows
//     up here, since unpadded text is never a multiple of four long);
//   - a byte outside the alphabet, scanning from the start: InvalidSymbol.
//     A '=' counts as such a byte anywhere but in the run that ends the
//     text: in an earlier group, or followed by a data symbol;
//   - a final group ending in three or four '=': InvalidPadding;
//   - a last symbol with bits set beyond the last whole byte (with one '='
//     its low 2 bits, with two its low 4): InvalidLastSymbol.
//
// Pure functions, no shared state; any thread. The output is allocated once,
// at its exact length, and written once (not zero-filled first); nothing is
// allocated per byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qor {

// DefaultInitAllocator: std::allocator, except that growing a container
// default-initialises its new elements, which for bytes leaves them as they
// are: a buffer sized for a decoder is then written once, not zeroed first.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() noexcept = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {
  }  // NOLINT(google-explicit-constructor)

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Bytes: decoded data, as Output and NetStreamData events carry it.
using Bytes = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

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

// decode_b64: the bytes that `text` encodes, or the first fault found.
[[nodiscard]] std::expected<Bytes, Base64Error> decode_b64(std::string_view text);

}  // namespace qor
