#include "qor/base64.hpp"

#include <array>
#include <string_view>

#if defined(__x86_64__)
#include <immintrin.h>
#define QOR_BASE64_SSSE3 1
#endif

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

#ifdef QOR_BASE64_SSSE3
// The block decoders: each decodes whole blocks of the first `n` symbols
// into `out` (room for n / 4 * 3 bytes) while the 16- or 32-byte store of a
// block's decoded bytes stays inside that room, and returns how many
// symbols it decoded. Each stops before the first block holding a byte
// outside the alphabet ('=' included); the scalar loop goes on from there
// and reports it at its exact offset.
//
// Per block: each byte's nibbles pick, from two tables, bit sets whose AND is
// nonzero exactly for bytes outside the alphabet; a per-high-nibble offset
// (with '/' told apart from '+') turns the valid bytes into their 6-bit
// values; two multiply-adds pack four of them into 24 bits, and a shuffle
// puts the bytes in order. The AVX2 form does the same on two 16-symbol
// lanes at once and then closes the gap between the lanes' 12 bytes.
struct Tables {
  __m128i lut_lo, lut_hi, lut_roll, order, nibble, slash;
};

__attribute__((target("ssse3"))) inline Tables tables() noexcept {
  return {_mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                        0x1B, 0x1B, 0x1B, 0x1A),
          _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                        0x10, 0x10, 0x10, 0x10),
          _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0),
          _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1),
          _mm_set1_epi8(0x0f),
          _mm_set1_epi8('/')};
}

__attribute__((target("ssse3"))) std::size_t decode_blocks_ssse3(const unsigned char* in,
                                                                 std::size_t n, std::uint8_t* out) {
  const auto [lut_lo, lut_hi, lut_roll, order, nibble, slash] = tables();
  const __m128i pair_weights = _mm_set1_epi32(0x01400140);
  const __m128i quad_weights = _mm_set1_epi32(0x00011000);
  std::size_t i = 0;
  for (; i + 24 <= n; i += 16, out += 12) {  // 24 symbols: 18 bytes of room
    const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i hi = _mm_and_si128(_mm_srli_epi32(text, 4), nibble);
    const __m128i lo = _mm_and_si128(text, nibble);
    const __m128i bad = _mm_and_si128(_mm_shuffle_epi8(lut_lo, lo), _mm_shuffle_epi8(lut_hi, hi));
    if (_mm_movemask_epi8(_mm_cmpgt_epi8(bad, _mm_setzero_si128())) != 0) break;
    const __m128i roll = _mm_shuffle_epi8(lut_roll, _mm_add_epi8(_mm_cmpeq_epi8(text, slash), hi));
    const __m128i values = _mm_add_epi8(text, roll);
    const __m128i pairs = _mm_maddubs_epi16(values, pair_weights);
    const __m128i quads = _mm_madd_epi16(pairs, quad_weights);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(quads, order));
  }
  return i;
}

__attribute__((target("avx2"))) std::size_t decode_blocks_avx2(const unsigned char* in,
                                                               std::size_t n, std::uint8_t* out) {
  const Tables t = tables();
  const __m256i lut_lo2 = _mm256_broadcastsi128_si256(t.lut_lo);
  const __m256i lut_hi2 = _mm256_broadcastsi128_si256(t.lut_hi);
  const __m256i lut_roll2 = _mm256_broadcastsi128_si256(t.lut_roll);
  const __m256i order2 = _mm256_broadcastsi128_si256(t.order);
  const __m256i nibble2 = _mm256_broadcastsi128_si256(t.nibble);
  const __m256i slash2 = _mm256_broadcastsi128_si256(t.slash);
  const __m256i pair_weights = _mm256_set1_epi32(0x01400140);
  const __m256i quad_weights = _mm256_set1_epi32(0x00011000);
  const __m256i compact = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  std::size_t i = 0;
  // 32 symbols give 24 bytes; the 32-byte store needs 8 more of room, which
  // the next 12 symbols (9 bytes) guarantee.
  for (; i + 44 <= n; i += 32, out += 24) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(text, 4), nibble2);
    const __m256i lo = _mm256_and_si256(text, nibble2);
    const __m256i bad =
        _mm256_and_si256(_mm256_shuffle_epi8(lut_lo2, lo), _mm256_shuffle_epi8(lut_hi2, hi));
    if (_mm256_movemask_epi8(_mm256_cmpgt_epi8(bad, _mm256_setzero_si256())) != 0) break;
    const __m256i roll =
        _mm256_shuffle_epi8(lut_roll2, _mm256_add_epi8(_mm256_cmpeq_epi8(text, slash2), hi));
    const __m256i values = _mm256_add_epi8(text, roll);
    const __m256i pairs = _mm256_maddubs_epi16(values, pair_weights);
    const __m256i quads = _mm256_madd_epi16(pairs, quad_weights);
    const __m256i bytes = _mm256_shuffle_epi8(quads, order2);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_permutevar8x32_epi32(bytes, compact));
  }
  // A bad block, or the last ones: the 16-symbol decoder takes over there.
  return i + decode_blocks_ssse3(in + i, n - i, out);
}

// decode_blocks: the widest block decoder the processor runs, chosen once.
std::size_t decode_blocks(const unsigned char* in, std::size_t n, std::uint8_t* out) {
  static const auto decoder = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return &decode_blocks_avx2;
    if (__builtin_cpu_supports("ssse3")) return &decode_blocks_ssse3;
    return static_cast<decltype(&decode_blocks_ssse3)>(nullptr);
  }();
  return decoder != nullptr ? decoder(in, n, out) : 0;
}
#endif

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

std::expected<Bytes, Base64Error> decode_b64(std::string_view text) {
  const std::size_t size = text.size();
  if (size % 4 != 0) return fail(Base64Error::Fault::InvalidLength, size);
  if (size == 0) return Bytes{};

  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t last = size - 4;  // offset of the final group

  // The final group's trailing '=' fix the decoded length; a run of three or
  // four is refused below, after the bytes before it have been checked.
  std::size_t pad = 0;
  while (pad < 4 && in[size - 1 - pad] == kPad) ++pad;
  const std::size_t symbols = 4 - pad;  // data symbols in the final group
  const std::size_t tail_bytes = pad <= 2 ? 3 - pad : 0;

  Bytes out(last / 4 * 3 + tail_bytes);  // every byte is written below
  std::uint8_t* o = out.data();

  // Every group but the last holds four data symbols; '=' there is a bad
  // symbol like any other byte outside the alphabet. Sixteen at a time
  // where the processor allows, then (and from a bad block on) four.
  std::size_t i = 0;
#ifdef QOR_BASE64_SSSE3
  i = decode_blocks(in, last, o);
  o += i / 4 * 3;
#endif
  for (; i < last; i += 4, o += 3) {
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
