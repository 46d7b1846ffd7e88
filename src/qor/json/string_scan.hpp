// The string scan of the text reader: finding where the plain run of a
// JSON string ends (at '"', '\\', a control character or a non-ASCII byte),
// 16 bytes at a time with SSE2 and, for long runs such as Base64 data, 64 at
// a time with AVX2 where the processor has it (checked once at run time).
//
// Internal to the JSON layer. Pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qor::json::detail {

// Bytes that end the plain run of a string: '"', '\\', controls, non-ASCII.
inline constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

#if defined(__SSE2__)
// stop_mask: which of the 16 bytes at p end a plain run. As signed bytes,
// controls (0x00..0x1F) and non-ASCII bytes (0x80..0xFF) are both below 0x20.
inline unsigned stop_mask(const char* p) noexcept {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i marks =
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(marks, _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)))));
}
#endif

#if defined(__x86_64__)
#define QOR_JSON_AVX2 1
// stops_avx2: for each of the 32 bytes at p, nonzero when it ends a plain run.
__attribute__((target("avx2"))) inline __m256i stops_avx2(const char* p) noexcept {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')),
                                         _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))),
                         _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), v));
}

// skip_plain_avx2: skip_plain's long-run loop, 64 bytes at a time; stops
// with fewer than 64 bytes left, or at the 64-byte block holding a stop.
__attribute__((target("avx2"))) inline const char* skip_plain_avx2(const char* p,
                                                                   const char* end) noexcept {
  while (end - p >= 64) {
    const __m256i any = _mm256_or_si256(stops_avx2(p), stops_avx2(p + 32));
    if (!_mm256_testz_si256(any, any)) break;
    p += 64;
  }
  return p;
}

inline bool has_avx2() noexcept {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

// skip_plain: the first byte at or after p that ends a plain run (as
// kStringStop says), or end. Most strings are short keys and values: those
// are scanned 16 bytes at a time with SSE2 (every x86-64). A run that goes
// on past 128 bytes (Base64 data) continues 64 at a time with AVX2 where the
// processor has it. No table lookup per byte but for the last few.
inline const char* skip_plain(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  for (int block = 0; end - p >= 16; ++block) {
    if (const unsigned mask = stop_mask(p); mask != 0) return p + __builtin_ctz(mask);
    p += 16;
#if defined(QOR_JSON_AVX2)
    if (block == 7 && end - p >= 64 && has_avx2()) p = skip_plain_avx2(p, end);
#endif
  }
#endif
  while (p != end && !kStringStop[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

}  // namespace qor::json::detail
