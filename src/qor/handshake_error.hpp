// Role and HandshakeError: the two values of the hello check.
//
// They live apart from frame.hpp so that IoError can carry a HandshakeError
// without the error module depending on the frame layer.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace qor {

// The side a peer plays. JSON texts "broker" / "brain"; debug texts
// "Broker" / "Brain".
enum class Role : std::uint8_t { Broker, Brain };

// debug_text(Role): "Broker" or "Brain".
const char* debug_text(Role role) noexcept;

// The failed hello check: the peer's version is below the minimum, or the
// peer plays another role than the one required of it.
class HandshakeError {
 public:
  struct IncompatibleVersion {
    std::uint32_t peer;
    std::uint32_t min_supported;
    bool operator==(const IncompatibleVersion&) const = default;
  };
  struct UnexpectedRole {
    Role expected;
    Role got;
    bool operator==(const UnexpectedRole&) const = default;
  };

  // Implicit by design: either fault is a HandshakeError.
  // NOLINTBEGIN(google-explicit-constructor)
  HandshakeError(IncompatibleVersion v) : value_(v) {}
  HandshakeError(UnexpectedRole v) : value_(v) {}
  // NOLINTEND(google-explicit-constructor)

  const std::variant<IncompatibleVersion, UnexpectedRole>& value() const noexcept { return value_; }

  // "peer protocol version 0 below minimum supported 1" /
  // "expected peer role Brain, got Broker".
  std::string display() const;
  // "IncompatibleVersion { peer: 0, min_supported: 1 }" /
  // "UnexpectedRole { expected: Brain, got: Broker }".
  std::string debug() const;

  bool operator==(const HandshakeError&) const = default;

 private:
  std::variant<IncompatibleVersion, UnexpectedRole> value_;
};

}  // namespace qor
