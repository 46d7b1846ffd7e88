#include "qor/json/error.hpp"

namespace qor::json {

// Both made during static initialisation; "out of memory" fits
// std::string's inline buffer, so neither allocates.
const Error::Detail& Error::out_of_memory_detail() noexcept {
  static const Detail detail{"out of memory", std::nullopt};
  return detail;
}

const Error::Detail& Error::moved_from() noexcept {
  static const Detail detail{};
  return detail;
}

std::string Error::text() const {
  if (!position()) return message();
  return message() + " at line " + std::to_string(position()->line) + " column " +
         std::to_string(position()->column);
}

}  // namespace qor::json
