/*
 * Renders Role and HandshakeError as text: display() gives the sentence form and debug() the
 * struct-like form. Both branch on which variant alternative is held and name roles through
 * debug_text.
 */
#include "qor/handshake_error.hpp"

namespace qor {

const char* debug_text(Role role) noexcept {
  switch (role) {
    case Role::Broker:
      return "Broker";
    case Role::Brain:
      return "Brain";
  }
  return "Brain";  // unreachable: the switch covers every role
}

std::string HandshakeError::display() const {
  if (const auto* v = std::get_if<IncompatibleVersion>(&value_)) {
    return "peer protocol version " + std::to_string(v->peer) + " below minimum supported " +
           std::to_string(v->min_supported);
  }
  // With only two alternatives, failing the get_if above means UnexpectedRole is held, so this
  // std::get cannot throw.
  const auto& r = std::get<UnexpectedRole>(value_);
  return std::string("expected peer role ") + debug_text(r.expected) + ", got " + debug_text(r.got);
}

std::string HandshakeError::debug() const {
  if (const auto* v = std::get_if<IncompatibleVersion>(&value_)) {
    return "IncompatibleVersion { peer: " + std::to_string(v->peer) +
           ", min_supported: " + std::to_string(v->min_supported) + " }";
  }
  const auto& r = std::get<UnexpectedRole>(value_);
  return std::string("UnexpectedRole { expected: ") + debug_text(r.expected) +
         ", got: " + debug_text(r.got) + " }";
}

}  // namespace qor
