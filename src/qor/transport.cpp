/*
 * Implements the transport calls: bind and connect hand off to local_socket, send_hello encodes a
 * Hello for the role and writes it as one frame, and read_hello reads one frame and checks its
 * kind, payload and role in turn.
 */
#include "qor/transport.hpp"

#include <string>
#include <utility>

#include "qor/codec.hpp"
#include "qor/debug_quote.hpp"
#include "qor/json/record.hpp"

namespace qor::transport {

namespace {

// Does the reading outside the memory guard. Each check returns at its first failure, so a frame
// of the wrong kind is never decoded as a Hello.
Result<Hello> read_hello_unguarded(IpcStream& stream, Role expected) {
  auto envelope = codec::read_frame(stream);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  if (envelope->kind != HELLO_KIND) {
    return std::unexpected(IoError(
        IoErrorKind::InvalidData, "expected hello frame, got kind " + debug_quote(envelope->kind)));
  }
  // The payload is moved out of the envelope, which is not used again.
  auto hello = json::from_value<Hello>(std::move(envelope->payload));
  if (!hello) return std::unexpected(invalid_data(std::move(hello.error())));
  if (auto checked = check_hello(*hello, expected); !checked) {
    return std::unexpected(invalid_data(std::move(checked.error())));
  }
  return *hello;
}

}  // namespace

// Each call turns std::bad_alloc into an OutOfMemory error.

Result<IpcListener> bind(std::string_view name) {
  return or_out_of_memory("binding a socket", [name] { return local_socket::bind(name); });
}

Result<IpcStream> connect(std::string_view name) {
  return or_out_of_memory("connecting a socket", [name] { return local_socket::connect(name); });
}

Result<void> send_hello(IpcStream& stream, Role role) {
  return or_out_of_memory("sending the hello", [&]() -> Result<void> {
    // Encoding can fail. That failure is reported as InvalidData before anything is written to the
    // stream.
    auto payload = json::to_value(Hello::make(role));
    if (!payload) return std::unexpected(invalid_data(std::move(payload.error())));
    const Envelope envelope = Envelope::make(HELLO_KIND, std::move(*payload));
    return codec::write_frame(stream, envelope);
  });
}

Result<Hello> read_hello(IpcStream& stream, Role expected) {
  return or_out_of_memory("reading the hello",
                          [&] { return read_hello_unguarded(stream, expected); });
}

}  // namespace qor::transport
