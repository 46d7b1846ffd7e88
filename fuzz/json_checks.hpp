// Properties of json::Error shared by the targets that decode JSON.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "qor/json/error.hpp"

namespace qor::fuzz {

// require_text_error: an error made while reading `text` has a message, a
// position inside the text, and text() is "<message> at line L column C".
inline void require_text_error(const json::Error& error, std::string_view text) {
  require(!error.message().empty(), "a text error has a message");
  require(error.position().has_value(), "a text error has a position", error.message());
  const json::Position pos = *error.position();
  const auto lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  require(pos.line >= 1 && pos.line <= lines, "the error line lies inside the text", error.text());
  require(pos.column <= text.size(), "the error column lies inside the text", error.text());
  require(error.text() == error.message() + " at line " + std::to_string(pos.line) + " column " +
                              std::to_string(pos.column),
          "a text error reads \"<message> at line L column C\"", error.text());
}

// require_value_error: an error made while reading a json::Value has a
// message and no position; text() is the message alone.
inline void require_value_error(const json::Error& error) {
  require(!error.message().empty(), "a value error has a message");
  require(!error.position().has_value(), "a value error has no position", error.text());
  // (The message itself may quote input text, " at line " included.)
  require(error.text() == error.message(), "a value error's text is its message", error.text());
}

}  // namespace qor::fuzz
