// json::Error: the one error value of the JSON layer.
//
// A decoding error is one message text ("missing field `kind`", "trailing
// comma", ...). Errors found while reading JSON text also carry the position
// at which the reader stood; text() then appends " at line L column C".
// Errors found while reading a json::Value carry no position. A reader or
// writer that runs out of memory returns Error::out_of_memory() rather than
// letting std::bad_alloc escape.
#pragma once

#include <cstdint>
#include <expected>
#include <new>
#include <optional>
#include <string>

namespace qor::json {

struct Position {
  std::uint64_t line = 1;    // counted from 1; a line ends with '\n'
  std::uint64_t column = 0;  // bytes from the start of the line
  bool operator==(const Position&) const = default;
};

class Error {
 public:
  explicit Error(std::string message, std::optional<Position> position = std::nullopt)
      : message_(std::move(message)), position_(position) {}

  // out_of_memory: what a reader or writer that could not allocate returns
  // instead of throwing: the message "out of memory", no position. The text
  // fits std::string's inline buffer, so making this error never allocates.
  static Error out_of_memory() noexcept {
    Error e{std::string(kOutOfMemory)};
    e.out_of_memory_ = true;
    return e;
  }
  // True for out_of_memory(): the input was not at fault.
  bool is_out_of_memory() const noexcept { return out_of_memory_; }

  // The message without any position.
  const std::string& message() const noexcept { return message_; }
  const std::optional<Position>& position() const noexcept { return position_; }

  // The message followed, for errors found in text, by " at line L column C".
  std::string text() const;

  bool operator==(const Error&) const = default;

 private:
  static constexpr char kOutOfMemory[] = "out of memory";
  static_assert(sizeof kOutOfMemory <= 16, "must fit std::string's inline buffer");

  std::string message_;
  std::optional<Position> position_;
  bool out_of_memory_ = false;
};

namespace detail {
// catching_bad_alloc: f(), or Error::out_of_memory() when f throws
// std::bad_alloc. The JSON layer's public calls go through it.
template <class F>
auto catching_bad_alloc(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::out_of_memory());
  }
}
}  // namespace detail

}  // namespace qor::json
