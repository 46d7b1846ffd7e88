// The deadline test's small helpers: how durations read in its failure
// messages, and the socket names it makes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "duration_text.hpp"
#include "socket_name.hpp"

namespace {

using namespace std::chrono_literals;

// 1'001ns stays in µs because it is under 1ms, and trailing zeros are dropped, so 1500ms reads
// "1.5s". The minimum, -9223372036854775808ns, has no positive counterpart in 64 bits, yet it is
// still expected to read whole.
TEST(FormatDuration, PicksTheLargestWholeUnitAndKeepsEverySignificantDigit) {
  struct Case {
    std::chrono::nanoseconds duration;
    const char* text;
  };
  const Case cases[] = {
      {0ns, "0ns"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {850us, "850µs"},
      {1'001ns, "1.001µs"},
      {200ms, "200ms"},
      {200'317'083ns, "200.317083ms"},
      {999'999ns, "999.999µs"},
      {1500ms, "1.5s"},
      {2s, "2s"},
      {1'000'000'001ns, "1.000000001s"},
      {90s, "90s"},
      {-5ms, "-5ms"},
      {std::chrono::nanoseconds::min(), "-9223372036.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration.count());
    EXPECT_EQ(quodrell::format_duration(c.duration), c.text);
  }
}

TEST(UniqueSocketName, CountsFromZeroAfterTheProcessIdAndWraps) {
  const std::string prefix = "qor-daemon-ipc-deadline-" + std::to_string(::getpid()) + "-";
  // The counter is shared by the whole process, so this test relies on nothing earlier in the
  // binary having made a name; ASSERT ends the test here if something has.
  ASSERT_EQ(quodrell::SOCKET_NAME_COUNTER.load(), 0u) << "nothing in this process made a name yet";
  EXPECT_EQ(quodrell::unique_socket_name(), prefix + "0.sock");
  EXPECT_EQ(quodrell::unique_socket_name(), prefix + "1.sock");

  // fetch_add returns 4294967295 and leaves the counter at 0, because unsigned atomic arithmetic
  // wraps around.
  quodrell::SOCKET_NAME_COUNTER.store(std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(quodrell::unique_socket_name(), prefix + "4294967295.sock");
  EXPECT_EQ(quodrell::unique_socket_name(), prefix + "0.sock");
}

}  // namespace
