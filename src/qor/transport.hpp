// The transport: socket names to listeners and connections, and the two
// halves of the hello handshake.
//
// The handshake is one-way: the connecting side (the brain) writes one frame
// of kind "hello" whose payload is its Hello, and goes on at once without
// waiting for an answer; the accepting side (the broker) reads that first
// frame with read_hello and checks it. No hello travels back.
//
// Ownership: nothing here keeps state between calls. bind and connect hand
// the caller a new IpcListener / IpcStream. send_hello and read_hello borrow
// the stream for the call and need exclusive use of it meanwhile; what they
// leave behind is the caller's, whatever the outcome (read_hello has consumed
// the one frame it read, even when it fails). Nothing is retried, logged or
// closed on failure.
//
// Threads: every call runs on the caller's thread, blocks without a time
// limit of its own and takes no lock. Listeners and streams may move to
// another thread between calls.
//
// Failures (as IoError):
//   bind, connect: a NUL in the name is InvalidInput "invalid named pipe
//     path: invalid nul value found at position N" (N counts UTF-16 units
//     over the "\\.\pipe\<name>" form, so the name starts at 9); nothing is
//     created or opened. Otherwise the platform's error, unchanged: AddrInUse
//     for a name that already has a listener (which keeps working), NotFound
//     at once for a name nobody listens on (local_socket.hpp).
//   send_hello: the error of codec::write_frame, unchanged (WriteZero "failed
//     to write whole buffer", BrokenPipe for a vanished peer, ...).
//   read_hello, checked in this order, the first failure ends the call:
//     - the error of codec::read_frame, unchanged (UnexpectedEof "failed to
//       fill whole buffer" for a stream that ends early, InvalidData for a
//       frame that is too large or not an Envelope);
//     - a kind other than "hello", byte for byte: InvalidData "expected hello
//       frame, got kind " followed by the kind in debug_quote form;
//     - a payload that is not a Hello: InvalidData carrying the json::Error;
//     - a Hello that fails check_hello: InvalidData carrying the
//       HandshakeError (text: its display text).
//   every call: OutOfMemory "out of memory: ..." when an allocation fails.
#pragma once

#include <string_view>

#include "qor/frame.hpp"
#include "qor/io_error.hpp"
#include "qor/local_socket.hpp"

namespace qor::transport {

// The kind of the handshake frame.
inline constexpr std::string_view HELLO_KIND = "hello";

// bind: a listener on `name`. Clients can connect, and send their hello,
// from the moment it returns, before anybody calls accept.
[[nodiscard]] Result<IpcListener> bind(std::string_view name);

// connect: a connection to the listener on `name`.
[[nodiscard]] Result<IpcStream> connect(std::string_view name);

// send_hello: writes the hello frame for `role` (PROTOCOL_VERSION and that
// role) on `stream` and returns. It reads nothing and waits for no answer.
[[nodiscard]] Result<void> send_hello(IpcStream& stream, Role role);

// read_hello: reads the first frame from `stream`, requires it to be a hello
// from a peer of role `expected`, and returns the peer's Hello. The
// envelope's own protocol_version is not examined.
[[nodiscard]] Result<Hello> read_hello(IpcStream& stream, Role expected);

}  // namespace qor::transport
