/*
 * Implements check_hello; e.g. a hello {version 0, Broker} checked against Brain yields
 * IncompatibleVersion{0, 1}, never UnexpectedRole.
 */
#include "qor/frame.hpp"

namespace qor {

std::expected<void, HandshakeError> check_hello(const Hello& hello, Role expected) {
  if (hello.protocol_version < MIN_PROTOCOL_VERSION) {
    return std::unexpected(
        HandshakeError::IncompatibleVersion{hello.protocol_version, MIN_PROTOCOL_VERSION});
  }
  if (hello.role != expected) {
    return std::unexpected(HandshakeError::UnexpectedRole{expected, hello.role});
  }
  return {};
}

}  // namespace qor
