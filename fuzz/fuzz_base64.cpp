// Fuzz target: decode_b64 against a reference written here, independently of
// the library: an encoder, and a plain byte-by-byte statement of the strict
// rules.
//
// Properties, on the input read as Base64 text:
//   - decode_b64 gives exactly the reference's result: the same bytes, or
//     the same fault at the same offset with the same byte;
//   - accepted text is canonical: the reference encoder turns the bytes back
//     into the very same text;
//   - an error has a non-empty text.
// And on the input read as bytes: their canonical encoding decodes back to
// them.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "qor/base64.hpp"

namespace qor::fuzz {
namespace {

constexpr char kSymbols[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// symbol_value: the 6 bits of an alphabet symbol, or -1.
int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// encode: standard Base64 with '=' padding, one bit at a time.
std::string encode(const qor::Bytes& bytes) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (const std::uint8_t b : bytes) {
    for (int i = 7; i >= 0; --i) {
      acc = (acc << 1) | ((b >> i) & 1u);
      if (++bits == 6) {
        out.push_back(kSymbols[acc]);
        acc = 0;
        bits = 0;
      }
    }
  }
  if (bits != 0) out.push_back(kSymbols[acc << (6 - bits)]);
  while (out.size() % 4 != 0) out.push_back('=');
  return out;
}

using Fault = Base64Error::Fault;

// reference_decode: the strict rules in the order faults are reported.
std::expected<qor::Bytes, Base64Error> reference_decode(std::string_view text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  if (n % 4 != 0) return std::unexpected(Base64Error(Fault::InvalidLength, n));
  // The '=' that end the text, counted within its last group only.
  std::size_t pad = 0;
  while (pad < 4 && pad < n && in[n - 1 - pad] == '=') ++pad;
  const std::size_t data_end = n - pad;
  for (std::size_t i = 0; i < data_end; ++i) {
    if (symbol_value(in[i]) < 0)
      return std::unexpected(Base64Error(Fault::InvalidSymbol, i, in[i]));
  }
  if (pad > 2) return std::unexpected(Base64Error(Fault::InvalidPadding, data_end, '='));
  // Bits: 6 per symbol; whole bytes first, the rest must be zero.
  qor::Bytes out;
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_end; ++i) {
    acc = (acc << 6) | static_cast<unsigned>(symbol_value(in[i]));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) {
    return std::unexpected(Base64Error(Fault::InvalidLastSymbol, data_end - 1, in[data_end - 1]));
  }
  return out;
}

std::string show(const std::expected<qor::Bytes, Base64Error>& r) {
  if (!r) return "error: " + r.error().text();
  return "ok: " + encode(*r);
}

void check_text(std::string_view text) {
  const auto got = decode_b64(text);
  const auto want = reference_decode(text);
  require(got.has_value() == want.has_value(), "decode_b64 accepts what the rules accept",
          "got " + show(got) + ", want " + show(want));
  if (!got) {
    require(!got.error().text().empty(), "a Base64 error has a text");
    require(got.error() == want.error(), "decode_b64 reports the first fault of the rules",
            "got " + got.error().text() + ", want " + want.error().text());
    return;
  }
  require(*got == *want, "decode_b64 gives the bytes of the rules");
  require(encode(*got) == text, "accepted text is the canonical encoding of its bytes");
}

void check_bytes(const qor::Bytes& bytes) {
  const std::string text = encode(bytes);
  const auto got = decode_b64(text);
  require(got.has_value(), "a canonical encoding decodes",
          got ? std::string_view() : std::string_view(got.error().text()));
  require(*got == bytes, "a canonical encoding decodes to its bytes");
}

}  // namespace
}  // namespace qor::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qor::fuzz::check_text(qor::fuzz::as_text(data, size));
  qor::fuzz::check_bytes(qor::Bytes(data, data + size));
  return 0;
}
