/*
 * Formats a signed nanosecond count as text. The sign is written first. unit_for then picks the
 * largest of s, ms, µs and ns that the magnitude reaches. The whole part is printed in that unit,
 * and any remainder follows as a decimal fraction with its trailing zeros dropped. For example,
 * 1'500'000'000 ns gives seconds, whole part 1 and remainder "500000000", trimmed to "1.5s".
 */
#include "duration_text.hpp"

#include <cstdint>
#include <string_view>

namespace quodrell {
namespace {

struct Unit {
  std::uint64_t nanos;
  // Decimal digits of a fraction of this unit, down to the nanosecond.
  int fraction_digits;
  std::string_view suffix;
};

constexpr Unit SECONDS{1'000'000'000, 9, "s"};
constexpr Unit MILLIS{1'000'000, 6, "ms"};
constexpr Unit MICROS{1'000, 3, "µs"};
constexpr Unit NANOS{1, 0, "ns"};

constexpr const Unit& unit_for(std::uint64_t nanos) {
  if (nanos >= SECONDS.nanos) return SECONDS;
  if (nanos >= MILLIS.nanos) return MILLIS;
  if (nanos >= MICROS.nanos) return MICROS;
  return NANOS;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds duration) {
  std::string text;
  const std::int64_t count = duration.count();
  // Negated in unsigned arithmetic, so the most negative count is safe too.
  std::uint64_t nanos = static_cast<std::uint64_t>(count);
  if (count < 0) {
    text.push_back('-');
    nanos = 0 - nanos;
  }
  const Unit& unit = unit_for(nanos);
  text += std::to_string(nanos / unit.nanos);
  std::uint64_t fraction = nanos % unit.nanos;
  if (fraction != 0) {
    // Digits are filled right to left into fraction_digits places, so leading zeros stay. For
    // example, 2'050'000 ns in ms leaves 50'000, written "050000" and trimmed to "2.05ms". The
    // fraction is non-zero, so the trim always finds a digit.
    std::string digits(static_cast<std::size_t>(unit.fraction_digits), '0');
    for (auto digit = digits.rbegin(); digit != digits.rend(); ++digit) {
      *digit = static_cast<char>('0' + fraction % 10);
      fraction /= 10;
    }
    digits.erase(digits.find_last_not_of('0') + 1);
    text += '.';
    text += digits;
  }
  text += unit.suffix;
  return text;
}

}  // namespace quodrell
