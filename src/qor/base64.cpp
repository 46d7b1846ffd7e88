#include "qor/base64.hpp"

#include <array>
#include <string_view>

namespace qor {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';

// kNotSymbol marks every byte outside the alphabet ('=' included). It is a bit
// no symbol value (0..63) has, so one OR over a group tells whether any of its
// four bytes is bad.
constexpr std::uint8_t kNotSymbol = 0x80;

constexpr std::array<std::uint8_t, 256> kDecode = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(kNotSymbol);
  for (std::size_t value = 0; value < kAlphabet.size(); ++value) {
    table[static_cast<unsigned char>(kAlphabet[value])] = static_cast<std::uint8_t>(value);
  }
  return table;
}();
static_assert(kAlphabet.size() == 64);
static_assert(kDecode['A'] == 0 && kDecode['/'] == 63 && kDecode['='] == kNotSymbol);

std::unexpected<Base64Error> fail(Base64Error::Fault fault, std::size_t offset,
                                  std::uint8_t byte = 0) {
  return std::unexpected(Base64Error(fault, offset, byte));
}

// Bytes 0x21..0x7e are shown quoted, everything else (the blank included, so
// that it cannot be mistaken for nothing) in hex.
std::string show_byte(std::uint8_t byte) {
  if (byte > 0x20 && byte < 0x7f) return std::string{'\'', static_cast<char>(byte), '\''};
  constexpr std::string_view kHex = "0123456789abcdef";
  return std::string{'0', 'x', kHex[byte >> 4], kHex[byte & 0xf]};
}

}  // namespace

std::string Base64Error::text() const {
  const std::string at = " at offset " + std::to_string(offset_);
  switch (fault_) {
    case Fault::InvalidSymbol:
      return "invalid symbol " + show_byte(byte_) + at;
    case Fault::InvalidLength:
      return "invalid length " + std::to_string(offset_);
    case Fault::InvalidLastSymbol:
      return "invalid last symbol " + show_byte(byte_) + at;
    case Fault::InvalidPadding:
      return "invalid padding" + at;
  }
  return "invalid Base64";  // unreachable: the switch covers every fault
}

std::expected<std::vector<std::uint8_t>, Base64Error> decode_b64(std::string_view text) {
  const std::size_t size = text.size();
  if (size % 4 != 0) return fail(Base64Error::Fault::InvalidLength, size);
  if (size == 0) return std::vector<std::uint8_t>{};

  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t last = size - 4;  // offset of the final group

  // The final group's trailing '=' fix the decoded length; a run of three or
  // four is refused below, after the bytes before it have been checked.
  std::size_t pad = 0;
  while (pad < 4 && in[size - 1 - pad] == kPad) ++pad;
  const std::size_t symbols = 4 - pad;  // data symbols in the final group
  const std::size_t tail_bytes = pad <= 2 ? 3 - pad : 0;

  std::vector<std::uint8_t> out(last / 4 * 3 + tail_bytes);
  std::uint8_t* o = out.data();

  // Every group but the last holds four data symbols; '=' there is a bad
  // symbol like any other byte outside the alphabet.
  for (std::size_t i = 0; i < last; i += 4, o += 3) {
    const std::uint32_t a = kDecode[in[i]];
    const std::uint32_t b = kDecode[in[i + 1]];
    const std::uint32_t c = kDecode[in[i + 2]];
    const std::uint32_t d = kDecode[in[i + 3]];
    if (((a | b | c | d) & kNotSymbol) != 0) {
      std::size_t bad = i;
      while ((kDecode[in[bad]] & kNotSymbol) == 0) ++bad;
      return fail(Base64Error::Fault::InvalidSymbol, bad, in[bad]);
    }
    const std::uint32_t bits = a << 18 | b << 12 | c << 6 | d;
    o[0] = static_cast<std::uint8_t>(bits >> 16);
    o[1] = static_cast<std::uint8_t>(bits >> 8);
    o[2] = static_cast<std::uint8_t>(bits);
  }

  // The final group: its data symbols first (a '=' followed by data lands
  // here as a bad symbol), then the length of the '=' run, then the bits of
  // the last symbol that fall beyond the last whole byte.
  std::uint32_t bits = 0;
  for (std::size_t k = 0; k < symbols; ++k) {
    const std::uint32_t value = kDecode[in[last + k]];
    if ((value & kNotSymbol) != 0) {
      return fail(Base64Error::Fault::InvalidSymbol, last + k, in[last + k]);
    }
    bits |= value << (18 - 6 * k);
  }
  if (pad > 2) return fail(Base64Error::Fault::InvalidPadding, last + symbols, kPad);
  // One '=': 18 bits carry 16, the low 2 bits of the third symbol are spare.
  // Two '=': 12 bits carry 8, the low 4 bits of the second symbol are spare.
  const std::uint32_t spare = pad == 0 ? 0 : pad == 1 ? 0xff : 0xffff;
  if ((bits & spare) != 0) {
    return fail(Base64Error::Fault::InvalidLastSymbol, last + symbols - 1, in[last + symbols - 1]);
  }
  for (std::size_t k = 0; k < tail_bytes; ++k) {
    o[k] = static_cast<std::uint8_t>(bits >> (16 - 8 * k));
  }
  return out;
}

}  // namespace qor
