// format_duration: a duration as people read it, in the largest unit that
// keeps its whole part non-zero, with every significant fractional digit:
// "1.5s", "200.317083ms", "850µs", "12ns", "0ns". Pure; any thread.
#pragma once

#include <chrono>
#include <string>

namespace quodrell {

std::string format_duration(std::chrono::nanoseconds duration);

}  // namespace quodrell
