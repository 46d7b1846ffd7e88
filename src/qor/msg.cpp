/*
 * Renders a NetStreamOpened as one debug line, with its fields in declared order and its numbers
 * in decimal.
 */
#include "qor/msg.hpp"

#include <string>

namespace qor {

std::string debug_text(const NetStreamOpened& opened) {
  std::string text = "NetStreamOpened { stream_id: " + std::to_string(opened.stream_id) +
                     ", conn_id: " + std::to_string(opened.conn_id) + ", op_id: ";
  // An absent op_id prints None; a present 3 prints Some(3).
  text += opened.op_id ? "Some(" + std::to_string(*opened.op_id) + ")" : std::string("None");
  text += ", applied_now: ";
  text += opened.applied_now ? "true" : "false";
  text += " }";
  return text;
}

}  // namespace qor
