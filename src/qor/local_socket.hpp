// The local-socket platform layer: named, machine-local, blocking byte
// streams between two processes, on Linux.
//
// A socket name is an abstract-namespace Unix-domain stream socket: the
// address is a zero byte followed by the name's bytes, with no terminator,
// so only processes of this machine (and network namespace) can reach it and
// it vanishes with its listener, leaving no file behind.
//
// Ownership:
//   - IpcListener owns the listening descriptor; IpcStream owns one
//     connection's descriptor. Both are move-only and close on destruction.
//   - IpcStream::split() moves the descriptor into a shared owner held by the
//     IpcReadHalf and the IpcWriteHalf; it is closed when the last of the two
//     is released.
//   - Releasing (destroying) any of them never blocks: the kernel keeps the
//     bytes already written for the peer, which reads them and then end of
//     stream.
//   - Every descriptor opened here (listener, accepted and connected
//     sockets) is close-on-exec from the moment it exists and numbered 3 or
//     higher, also in a process that has closed its standard streams: a
//     socket on 0, 1 or 2 would carry whatever the process writes to stderr
//     into the protocol stream.
//
// Threads: every call blocks the calling thread; none has a time-out and none
// takes a lock. A listener or a stream may be moved to another thread between
// calls. One thread at a time may use a whole IpcStream. After split(), one
// thread may read the IpcReadHalf while another writes the IpcWriteHalf at the
// same time (the kernel keeps the two directions apart); two threads must not
// use the same half at once.
//
// Peer identity: a Unix socket in the abstract namespace has no permissions of
// its own, so anyone on the machine could connect or squat on a name. To keep
// the protection the platform's default security gives elsewhere (only the
// owner and administrators may use the socket), both ends check the other's
// uid (SO_PEERCRED): accept() passes over (closes) clients whose uid is
// neither ours nor root, and connect() refuses a listener of another uid
// (root excepted) with PermissionDenied.
//
// Failures (all as IoError):
//   - a NUL in the name: InvalidInput "invalid named pipe path: invalid nul
//     value found at position N", N counted in UTF-16 units over the
//     "\\.\pipe\<name>" form of the name (so a leading NUL is at 9);
//     nothing is created or opened;
//   - a name longer than 107 bytes: InvalidInput "local socket name too
//     long: L bytes, at most 107";
//   - connect to a name nobody listens on: NotFound at once, os code
//     ECONNREFUSED kept;
//   - read: EINTR -> Interrupted (the caller retries); a closed or reset peer
//     is end of stream (0), not an error;
//   - write: a vanished peer -> BrokenPipe (never SIGPIPE); EINTR ->
//     Interrupted;
//   - bind, connect, accept with no descriptor free from 3 up: fcntl's
//     error (EMFILE, or EINVAL when the open-file limit is 3 or less); what
//     was opened is closed again;
//   - anything else: the operating system's error, unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "qor/io_error.hpp"

namespace qor {

class IpcStream;
class IpcReadHalf;
class IpcWriteHalf;
class IpcListener;

namespace local_socket {

// The longest name the socket address can hold (sun_path less the leading
// zero byte).
inline constexpr std::size_t MAX_NAME_LEN = 107;

// OwnedFd: owns one descriptor, closes it on destruction; move-only.
class OwnedFd {
 public:
  OwnedFd() noexcept = default;
  explicit OwnedFd(int fd) noexcept : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();

  int get() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

// bind: a listener on `name`, ready for clients as soon as it returns (they
// may connect and write before anybody calls accept). Fails with
// InvalidInput for a NUL or a too long name, or with the operating system's
// error unchanged (AddrInUse when the name already has a live listener; that
// listener keeps working).
[[nodiscard]] Result<IpcListener> bind(std::string_view name);

// connect: a connection to the listener on `name`. Waits without limit while
// the listener's backlog is full. Nobody listening: NotFound at once (os code
// ECONNREFUSED kept). A listener of another uid (root excepted):
// PermissionDenied "local socket listener belongs to uid N".
[[nodiscard]] Result<IpcStream> connect(std::string_view name);

}  // namespace local_socket

// IpcListener: the listener on one name; the name is free again once it is
// released.
class IpcListener {
 public:
  explicit IpcListener(local_socket::OwnedFd fd) noexcept : fd_(std::move(fd)) {}
  IpcListener(IpcListener&&) noexcept = default;
  IpcListener& operator=(IpcListener&&) noexcept = default;

  // accept: waits without limit for the next client and returns its
  // connection. A client that connected earlier is returned at once, also
  // when it has written and closed since (its bytes stay readable). Passes
  // over, closing them, clients that closed without sending anything and
  // clients of another uid (root excepted). Fails only with the operating
  // system's error.
  [[nodiscard]] Result<IpcStream> accept();

 private:
  local_socket::OwnedFd fd_;
};

// IpcStream: one connected, reliable, ordered, two-way byte stream.
class IpcStream {
 public:
  explicit IpcStream(local_socket::OwnedFd fd) noexcept : fd_(std::move(fd)) {}
  IpcStream(IpcStream&&) noexcept = default;
  IpcStream& operator=(IpcStream&&) noexcept = default;

  // read: blocks until at least one byte is there, returns up to buf.size()
  // bytes; 0 is end of stream (the peer closed or reset its end).
  [[nodiscard]] Result<std::size_t> read(std::span<std::uint8_t> buf);
  // write: blocks until the socket has taken bytes, returns how many.
  [[nodiscard]] Result<std::size_t> write(std::span<const std::uint8_t> buf);
  // flush: nothing is buffered here; succeeds at once.
  [[nodiscard]] Result<void> flush() { return {}; }

  // split: a read half and a write half sharing this connection, which stays
  // open until both are released. The stream is left empty.
  [[nodiscard]] std::pair<IpcReadHalf, IpcWriteHalf> split() &&;

 private:
  local_socket::OwnedFd fd_;
};

// IpcReadHalf: the reading side of a split stream.
class IpcReadHalf {
 public:
  explicit IpcReadHalf(std::shared_ptr<const local_socket::OwnedFd> fd) noexcept
      : fd_(std::move(fd)) {}
  IpcReadHalf(IpcReadHalf&&) noexcept = default;
  IpcReadHalf& operator=(IpcReadHalf&&) noexcept = default;
  IpcReadHalf(const IpcReadHalf&) = delete;
  IpcReadHalf& operator=(const IpcReadHalf&) = delete;

  // read: as IpcStream::read.
  [[nodiscard]] Result<std::size_t> read(std::span<std::uint8_t> buf);

 private:
  std::shared_ptr<const local_socket::OwnedFd> fd_;
};

// IpcWriteHalf: the writing side of a split stream.
class IpcWriteHalf {
 public:
  explicit IpcWriteHalf(std::shared_ptr<const local_socket::OwnedFd> fd) noexcept
      : fd_(std::move(fd)) {}
  IpcWriteHalf(IpcWriteHalf&&) noexcept = default;
  IpcWriteHalf& operator=(IpcWriteHalf&&) noexcept = default;
  IpcWriteHalf(const IpcWriteHalf&) = delete;
  IpcWriteHalf& operator=(const IpcWriteHalf&) = delete;

  // write / flush: as IpcStream::write / flush.
  [[nodiscard]] Result<std::size_t> write(std::span<const std::uint8_t> buf);
  [[nodiscard]] Result<void> flush() { return {}; }

 private:
  std::shared_ptr<const local_socket::OwnedFd> fd_;
};

}  // namespace qor
