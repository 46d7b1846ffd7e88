// The frame records: Envelope (carried by every frame), Hello and Role (the
// handshake), and check_hello.
//
// The frame layout itself, shared by writer and reader:
//   offset 0, 4 bytes: body length, unsigned 32-bit big-endian
//   offset 4, length bytes: the Envelope as compact JSON text (UTF-8)
// Nothing else: no magic, version byte, checksum or terminator.
//
// Plain values: any thread, one at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "qor/handshake_error.hpp"
#include "qor/json/record.hpp"
#include "qor/json/value.hpp"

namespace qor {

// The protocol version written into every Hello and Envelope we build.
inline constexpr std::uint32_t PROTOCOL_VERSION = 1;
// The lowest hello version check_hello accepts; there is no highest.
inline constexpr std::uint32_t MIN_PROTOCOL_VERSION = 1;
static_assert(MIN_PROTOCOL_VERSION <= PROTOCOL_VERSION);

// The length prefix and the largest body written or read (16 MiB).
inline constexpr std::size_t FRAME_PREFIX_LEN = 4;
inline constexpr std::size_t MAX_FRAME_LEN = std::size_t{1} << 24;
static_assert(MAX_FRAME_LEN <= UINT32_MAX, "the length must fit the 32-bit prefix");

// Hello: a peer's protocol version and role; the payload of a "hello" frame.
struct Hello {
  std::uint32_t protocol_version = 0;
  Role role = Role::Broker;

  // Hello::new: PROTOCOL_VERSION and `role`.
  static Hello make(Role role) { return Hello{PROTOCOL_VERSION, role}; }
  bool operator==(const Hello&) const = default;
};

// Envelope: what every frame carries. Owns its kind and payload; the payload
// is null when the frame gave none. All three fields are always written.
struct Envelope {
  std::uint32_t protocol_version = 0;
  std::string kind;
  json::Value payload;

  // Envelope::new: PROTOCOL_VERSION, a copy of `kind`, and `payload`.
  static Envelope make(std::string_view kind, json::Value payload) {
    return Envelope{PROTOCOL_VERSION, std::string(kind), std::move(payload)};
  }
  bool operator==(const Envelope&) const = default;
};

// check_hello: success, or the first failed test: the version (below
// MIN_PROTOCOL_VERSION) before the role (not `expected`).
[[nodiscard]] std::expected<void, HandshakeError> check_hello(const Hello& hello, Role expected);

}  // namespace qor

template <>
struct qor::json::Enum<qor::Role> {
  static constexpr std::array members{std::pair{std::string_view("broker"), Role::Broker},
                                      std::pair{std::string_view("brain"), Role::Brain}};
};

template <>
struct qor::json::Record<qor::Hello> {
  static constexpr std::string_view name = "Hello";
  static constexpr auto fields =
      std::tuple{field("protocol_version", &Hello::protocol_version), field("role", &Hello::role)};
};

template <>
struct qor::json::Record<qor::Envelope> {
  static constexpr std::string_view name = "Envelope";
  static constexpr auto fields = std::tuple{field("protocol_version", &Envelope::protocol_version),
                                            field("kind", &Envelope::kind),
                                            field("payload", &Envelope::payload, Missing::Default)};
};
