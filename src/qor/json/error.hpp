// json::Error: the one error value of the JSON layer.
//
// A decoding error is one message text ("missing field `kind`", "trailing
// comma", ...). Errors found while reading JSON text also carry the position
// at which the reader stood; text() then appends " at line L column C".
// Errors found while reading a json::Value carry no position.
#pragma once

#include <cstdint>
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

  // The message without any position.
  const std::string& message() const noexcept { return message_; }
  const std::optional<Position>& position() const noexcept { return position_; }

  // The message followed, for errors found in text, by " at line L column C".
  std::string text() const;

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  std::optional<Position> position_;
};

}  // namespace qor::json
