/*
 * Builds the display text of an error, with the position appended when one is known.
 */
#include "qor/json/error.hpp"

namespace qor::json {

std::string Error::text() const {
  if (!position_) return message_;
  return message_ + " at line " + std::to_string(position_->line) + " column " +
         std::to_string(position_->column);
}

}  // namespace qor::json
