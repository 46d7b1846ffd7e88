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

#include "qor/base64_error.hpp"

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
  // Implicit, as rebinding between element types needs.
  template <class U>
  // NOLINTNEXTLINE(google-explicit-constructor)
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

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

// decode_b64: the bytes that `text` encodes, or the first fault found.
[[nodiscard]] std::expected<Bytes, Base64Error> decode_b64(std::string_view text);

}  // namespace qor
