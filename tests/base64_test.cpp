/*
 * Checks decode_b64 against a table of accepted and refused texts, then with exhaustive and random
 * sweeps. The local bit-by-bit encoder is the reference: it builds the sweep inputs, and
 * re-encoding an accepted text shows that the decoder accepted only canonical forms. A refusal is
 * compared both as a Base64Error (fault, offset, byte) and as its message text. Each case is
 * traced by name, so a failure points at the input that caused it.
 */
#include "qor/base64.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace qor {
namespace {

using namespace std::string_view_literals;
using Fault = Base64Error::Fault;
using qor::Bytes;

// A symbol's index in this string is its six-bit value, so kAlphabet[value] gives the symbol for a
// value in the last-symbol test.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A reference encoder that works bit by bit, unlike the decoder's groups.
std::string encode(const Bytes& bytes) {
  std::string out;
  // acc gathers input bits; only its low `bits` bits are still unwritten, and older high bits,
  // even those shifted out of 32, are dropped by the & 63 mask.
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t byte : bytes) {
    acc = acc << 8 | byte;
    bits += 8;
    // Emits every full six bits from the top of the unwritten bits; for byte 'A' (0x41), bits is
    // 8, and (0x41 >> 2) & 63 = 16 emits 'Q', leaving 2 bits.
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  // Leftover 2 or 4 bits are shifted up so the spare low bits are zero, the canonical last symbol:
  // the leftover 01 of 'A' becomes 010000 = 16, 'Q', so "A" encodes as "QQ==".
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The error a refused input must give; byte is the offending input byte, or 0 for InvalidLength,
// which names no byte.
struct Expected {
  Fault fault;
  std::size_t offset;
  std::uint8_t byte;
  std::string_view text;
};

// ok() and bad() set exactly one of decoded and refused, so each case runs exactly one check.
struct Case {
  std::string_view name;
  std::string_view input;
  std::optional<Bytes> decoded;     // set when the text is accepted
  std::optional<Expected> refused;  // set when it is not
};

Case ok(std::string_view name, std::string_view input, Bytes decoded) {
  return {name, input, std::move(decoded), std::nullopt};
}
Case bad(std::string_view name, std::string_view input, Expected refused) {
  return {name, input, std::nullopt, refused};
}

void expect_decodes(std::string_view input, const Bytes& want) {
  const auto got = decode_b64(input);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, want);
}

// Comparing the text as well checks the message format: the table expects printable bytes quoted
// and other bytes in hex.
void expect_refused(std::string_view input, const Expected& want) {
  const auto got = decode_b64(input);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), Base64Error(want.fault, want.offset, want.byte));
  EXPECT_EQ(got.error().text(), want.text);
}

// The table shows the length check coming first: a length not a multiple of four reports
// InvalidLength at offset equal to the length, so " QUJD" (5) reports its length while " QUJ" (4)
// reports its blank.
TEST(DecodeB64, Cases) {
  const Case cases[] = {
      ok("empty", "", {}),
      ok("no padding", "QUJD", bytes_of("ABC")),
      ok("one pad", "QUI=", bytes_of("AB")),
      ok("two pads", "QQ==", bytes_of("A")),
      ok("two groups", "QUJDRA==", bytes_of("ABCD")),
      ok("all-zero bits", "AAAA", {0, 0, 0}),
      ok("all-one bits", "////", {0xff, 0xff, 0xff}),
      ok("plus and slash", "+/8=", {0xfb, 0xff}),

      bad("one symbol", "Q", {Fault::InvalidLength, 1, 0, "invalid length 1"}),
      bad("padding left out", "QQ", {Fault::InvalidLength, 2, 0, "invalid length 2"}),
      bad("one pad too few", "QQ=", {Fault::InvalidLength, 3, 0, "invalid length 3"}),
      bad("one pad too many", "QQ===", {Fault::InvalidLength, 5, 0, "invalid length 5"}),
      bad("one pad too many after one", "QUI==", {Fault::InvalidLength, 5, 0, "invalid length 5"}),
      bad("trailing line feed", "QUJD\n", {Fault::InvalidLength, 5, 0, "invalid length 5"}),
      bad("leading blank", " QUJD", {Fault::InvalidLength, 5, 0, "invalid length 5"}),

      bad("line feed in a group", "QUJ\n",
          {Fault::InvalidSymbol, 3, '\n', "invalid symbol 0x0a at offset 3"}),
      bad("blank in a group", " QUJ",
          {Fault::InvalidSymbol, 0, ' ', "invalid symbol 0x20 at offset 0"}),
      bad("url-safe minus", "QU-D",
          {Fault::InvalidSymbol, 2, '-', "invalid symbol '-' at offset 2"}),
      bad("url-safe underscore", "QUJDQU_D",
          {Fault::InvalidSymbol, 6, '_', "invalid symbol '_' at offset 6"}),
      bad("embedded NUL", "QUJ\0"sv,
          {Fault::InvalidSymbol, 3, 0x00, "invalid symbol 0x00 at offset 3"}),
      bad("high byte", "\xffUJD",
          {Fault::InvalidSymbol, 0, 0xff, "invalid symbol 0xff at offset 0"}),
      bad("DEL", "QUJDQ\x7f==", {Fault::InvalidSymbol, 5, 0x7f, "invalid symbol 0x7f at offset 5"}),
      bad("pad in an earlier group", "QQ==QUJD",
          {Fault::InvalidSymbol, 2, '=', "invalid symbol '=' at offset 2"}),
      bad("pad followed by data", "QU=D",
          {Fault::InvalidSymbol, 2, '=', "invalid symbol '=' at offset 2"}),
      bad("pad between data",
          "A=B=", {Fault::InvalidSymbol, 1, '=', "invalid symbol '=' at offset 1"}),
      bad("pad then line feed", "QUJDRA=\n",
          {Fault::InvalidSymbol, 6, '=', "invalid symbol '=' at offset 6"}),

      bad("three pads", "Q===", {Fault::InvalidPadding, 1, '=', "invalid padding at offset 1"}),
      bad("four pads", "====", {Fault::InvalidPadding, 0, '=', "invalid padding at offset 0"}),
      bad("four pads after data",
          "QUJD====", {Fault::InvalidPadding, 4, '=', "invalid padding at offset 4"}),

      bad("spare bits set, two pads",
          "QR==", {Fault::InvalidLastSymbol, 1, 'R', "invalid last symbol 'R' at offset 1"}),
      bad("spare bits set, one pad",
          "QUJ=", {Fault::InvalidLastSymbol, 2, 'J', "invalid last symbol 'J' at offset 2"}),
      bad("spare bits set after a group",
          "QUJDQB==", {Fault::InvalidLastSymbol, 5, 'B', "invalid last symbol 'B' at offset 5"}),

      // The earliest fault is the one reported.
      bad("bad symbol before padding",
          "\n===", {Fault::InvalidSymbol, 0, '\n', "invalid symbol 0x0a at offset 0"}),
      bad("bad symbol before last symbol",
          "QU\nDQR==", {Fault::InvalidSymbol, 2, '\n', "invalid symbol 0x0a at offset 2"}),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.decoded) expect_decodes(c.input, *c.decoded);
    if (c.refused) expect_refused(c.input, *c.refused);
  }
}

// Every byte outside the alphabet, at every offset: of two whole groups, and
// of a text long enough for the wide block decoders, which must leave a bad
// block to the exact report.
TEST(DecodeB64, EveryForeignByteIsRefusedWhereverItStands) {
  // A fixed seed keeps failures reproducible; 90 bytes encode to exactly 120 symbols with no
  // padding, so every offset holds a data symbol.
  std::mt19937 rng(0xba5e);
  Bytes data(90);
  for (auto& byte : data) byte = static_cast<std::uint8_t>(rng());
  for (const std::string& base : {std::string("QUJDRUZH"), encode(data)}) {
    ASSERT_TRUE(decode_b64(base).has_value());
    // Alphabet symbols and '=' are skipped because they may decode or fail otherwise; every other
    // byte, at any offset, keeps the length a multiple of four and must be reported as
    // InvalidSymbol at exactly that offset.
    for (int byte = 0; byte < 256; ++byte) {
      if (kAlphabet.find(static_cast<char>(byte)) != std::string_view::npos || byte == '=')
        continue;
      for (std::size_t offset = 0; offset < base.size(); ++offset) {
        std::string input = base;
        input[offset] = static_cast<char>(byte);
        const auto got = decode_b64(input);
        ASSERT_FALSE(got.has_value()) << "byte " << byte << " offset " << offset;
        ASSERT_EQ(got.error(),
                  Base64Error(Fault::InvalidSymbol, offset, static_cast<std::uint8_t>(byte)))
            << got.error().text();
      }
    }
  }
}

// For each padding form, try every symbol as the last one: exactly those
// whose spare bits are zero decode, and they are the canonical encodings.
TEST(DecodeB64, EveryNonCanonicalLastSymbolIsRefused) {
  struct Form {
    std::string_view before;  // whole group, then the final group's leading symbols
    std::string_view pads;
    unsigned spare_mask;  // low bits of the last symbol's value that carry no data
    int canonical;        // how many of the 64 symbols are accepted
  };
  // Three symbols before one pad carry 18 bits for 16 data bits, leaving 2 spare bits (mask 3, 64
  // / 4 = 16 accepted); two symbols before two pads carry 12 bits for 8, leaving 4 spare (mask 15,
  // 4 accepted). before.size() is the last symbol's offset: 7, 6 or 5.
  const Form forms[] = {{"QUJDQUJ", "", 0, 64}, {"QUJDQU", "=", 3, 16}, {"QUJDQ", "==", 15, 4}};
  for (const Form& form : forms) {
    SCOPED_TRACE("pads: " + std::string(form.pads));
    int accepted = 0;
    for (std::size_t value = 0; value < kAlphabet.size(); ++value) {
      const std::string input =
          std::string(form.before) + kAlphabet[value] + std::string(form.pads);
      SCOPED_TRACE(input);
      const auto got = decode_b64(input);
      if ((value & form.spare_mask) == 0) {
        ASSERT_TRUE(got.has_value()) << got.error().text();
        // Re-encoding must give back the input, which proves each accepted last symbol is the
        // canonical one.
        EXPECT_EQ(encode(*got), input);
        ++accepted;
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), Base64Error(Fault::InvalidLastSymbol, form.before.size(),
                                           static_cast<std::uint8_t>(kAlphabet[value])));
      }
    }
    // The count guards the mask: a decoder accepting any symbol with spare bits set would exceed
    // it.
    EXPECT_EQ(accepted, form.canonical);
  }
}

TEST(DecodeB64, RoundTripsRandomData) {
  std::mt19937 rng(0x5eed64);
  for (std::size_t length = 0; length <= 300; ++length) {
    Bytes data(length);
    for (auto& byte : data) byte = static_cast<std::uint8_t>(rng());
    const std::string text = encode(data);
    // The reference encoder's length formula: for example 4 bytes give (4 + 2) / 3 * 4 = 8
    // symbols; lengths 0 to 300 cover the empty input and all three padding forms.
    ASSERT_EQ(text.size(), (length + 2) / 3 * 4);
    const auto got = decode_b64(text);
    ASSERT_TRUE(got.has_value()) << "length " << length << ": " << got.error().text();
    ASSERT_EQ(*got, data) << "length " << length;
  }
}

}  // namespace
}  // namespace qor
