// NextSeq: the next expected sequence number of one numbered event stream
// ("output", "net-stream-data" per stream, "net-presence-event").
//
// Once the largest u64 has been accepted no successor fits; the stream is then
// finished and every later event, whatever its seq, is older and skipped. A
// wrap to 0 would instead accept replays of the whole range.
//
// A plain value; the client's thread alone touches it.
#pragma once

#include <cstdint>
#include <limits>

namespace qor {

class NextSeq {
 public:
  enum class Verdict : std::uint8_t { Older, Expected, Ahead };

  constexpr NextSeq() noexcept = default;
  constexpr explicit NextSeq(std::uint64_t next) noexcept : next_(next) {}

  // judge: where `seq` stands against the expected value.
  constexpr Verdict judge(std::uint64_t seq) const noexcept {
    if (finished_ || seq < next_) return Verdict::Older;
    return seq == next_ ? Verdict::Expected : Verdict::Ahead;
  }
  // accept: `seq` was taken; expect its successor.
  constexpr void accept(std::uint64_t seq) noexcept {
    if (seq == std::numeric_limits<std::uint64_t>::max()) {
      next_ = seq;
      finished_ = true;
    } else {
      next_ = seq + 1;
    }
  }
  // want: the expected value (as gap messages show it).
  constexpr std::uint64_t want() const noexcept { return next_; }
  constexpr bool finished() const noexcept { return finished_; }

  constexpr bool operator==(const NextSeq&) const noexcept = default;

 private:
  std::uint64_t next_ = 0;
  bool finished_ = false;
};

}  // namespace qor
