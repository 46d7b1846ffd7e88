#include "qor/local_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

namespace qor {
namespace local_socket {

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  // close() on a Unix socket without SO_LINGER never blocks; the peer still
  // reads what was written before it.
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// The named-pipe form of a name is "\\.\pipe\" + name; positions in its
// error message count UTF-16 units over that whole form.
constexpr std::size_t kPipePrefixUnits = 9;

// utf16_units: how many UTF-16 units the bytes of `utf8` make. A 4-byte
// sequence (a supplementary character) is two units, every other character
// one. Ill-formed bytes count one unit each, as their replacement
// character would.
std::size_t utf16_units(std::string_view utf8) {
  std::size_t units = 0;
  for (const char ch : utf8) {
    const auto byte = static_cast<unsigned char>(ch);
    const bool continuation = (byte & 0xC0) == 0x80;
    if (!continuation) units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

// socket_address: the abstract-namespace address of `name`, or InvalidInput
// for a NUL or a name the address cannot hold.
struct Address {
  sockaddr_un addr{};
  socklen_t len = 0;
};

Result<Address> socket_address(std::string_view name) {
  if (const auto nul = name.find('\0'); nul != std::string_view::npos) {
    const std::size_t position = kPipePrefixUnits + utf16_units(name.substr(0, nul));
    return std::unexpected(IoError(IoErrorKind::InvalidInput,
                                   "invalid named pipe path: invalid nul value found at position " +
                                       std::to_string(position)));
  }
  if (name.size() > MAX_NAME_LEN) {
    return std::unexpected(IoError(IoErrorKind::InvalidInput,
                                   "local socket name too long: " + std::to_string(name.size()) +
                                       " bytes, at most " + std::to_string(MAX_NAME_LEN)));
  }
  static_assert(sizeof(sockaddr_un::sun_path) == MAX_NAME_LEN + 1);
  Address a;
  a.addr.sun_family = AF_UNIX;
  a.addr.sun_path[0] = '\0';  // abstract namespace: no file, gone with its listener
  std::memcpy(a.addr.sun_path + 1, name.data(), name.size());
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

// peer_uid: the uid the peer had when it connected (or, seen from a client,
// when the listener called listen).
Result<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(IoError::os(errno));
  }
  return cred.uid;
}

bool trusted_uid(uid_t uid) { return uid == ::geteuid() || uid == 0; }

// The lowest descriptor this layer keeps. 0, 1 and 2 are the standard
// streams: a daemon that closed them would otherwise get a socket there, and
// whatever writes to stderr (our own reader thread among others) or reads
// stdin would then speak into the protocol stream.
constexpr int kLowestFd = 3;

// adopt: takes ownership of `fd`, just opened close-on-exec, and returns it
// numbered kLowestFd or higher. A lower one is replaced by a close-on-exec
// duplicate and closed, so no descriptor ever exists without close-on-exec.
// Failure: fcntl's error (EMFILE, or EINVAL when the open-file limit is at
// most kLowestFd), with `fd` closed.
Result<OwnedFd> adopt(int fd) {
  OwnedFd opened(fd);
  if (fd >= kLowestFd) return opened;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kLowestFd);
  if (moved < 0) return std::unexpected(IoError::os(errno));
  return OwnedFd(moved);  // `opened` closes the low one
}

Result<OwnedFd> new_socket() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(IoError::os(errno));
  return adopt(fd);
}

// closed_without_data: true when the client has already closed and left
// nothing to read (a connect-and-go probe, not a real client).
Result<bool> closed_without_data(int fd) {
  std::uint8_t byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  if (n > 0) return false;
  switch (errno) {
    case EAGAIN:  // still open, nothing sent yet: a real client
      return false;
    case ECONNRESET:
      return true;
    default:
      return std::unexpected(IoError::os(errno));
  }
}

Result<std::size_t> read_fd(int fd, std::span<std::uint8_t> buf) {
  const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  if (n >= 0) return static_cast<std::size_t>(n);
  // A peer that closed with our bytes unread resets the connection; for the
  // reader that is the end of the stream like an orderly close.
  if (errno == ECONNRESET) return 0;
  return std::unexpected(IoError::os(errno));
}

Result<std::size_t> write_fd(int fd, std::span<const std::uint8_t> buf) {
  // MSG_NOSIGNAL: a vanished peer gives EPIPE (BrokenPipe) here instead of
  // a SIGPIPE that would end the process; signal handling stays untouched.
  const ssize_t n = ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
  if (n >= 0) return static_cast<std::size_t>(n);
  return std::unexpected(IoError::os(errno));
}

}  // namespace

Result<IpcListener> bind(std::string_view name) {
  auto address = socket_address(name);
  if (!address) return std::unexpected(std::move(address.error()));
  auto fd = new_socket();
  if (!fd) return std::unexpected(std::move(fd.error()));
  // An abstract name has one owner: a second bind fails with EADDRINUSE and
  // leaves the first listener alone.
  if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&address->addr), address->len) != 0) {
    return std::unexpected(IoError::os(errno));
  }
  if (::listen(fd->get(), SOMAXCONN) != 0) return std::unexpected(IoError::os(errno));
  return IpcListener(std::move(*fd));
}

Result<IpcStream> connect(std::string_view name) {
  auto address = socket_address(name);
  if (!address) return std::unexpected(std::move(address.error()));
  for (;;) {
    auto fd = new_socket();
    if (!fd) return std::unexpected(std::move(fd.error()));
    // Blocking connect: a full backlog makes it wait, as a busy pipe does.
    if (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&address->addr), address->len) !=
        0) {
      const int code = errno;
      // An interrupted connect leaves the socket in an unclear state; start
      // again with a fresh one.
      if (code == EINTR) continue;
      // Nobody listening on the name: reported as the pipe's "not found".
      if (code == ECONNREFUSED) return std::unexpected(IoError::os(IoErrorKind::NotFound, code));
      return std::unexpected(IoError::os(code));
    }
    const auto uid = peer_uid(fd->get());
    if (!uid) return std::unexpected(std::move(uid.error()));
    if (!trusted_uid(*uid)) {
      return std::unexpected(
          IoError(IoErrorKind::PermissionDenied,
                  "local socket listener belongs to uid " + std::to_string(*uid)));
    }
    return IpcStream(std::move(*fd));
  }
}

}  // namespace local_socket

Result<IpcStream> IpcListener::accept() {
  for (;;) {
    const int raw = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (raw < 0) {
      // ECONNABORTED: a client gave up while being accepted; wait for the next.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return std::unexpected(IoError::os(errno));
    }
    // Moved off 0..2 before we use it. accept4 takes no lowest number, so
    // for that moment another thread's write to a closed standard stream
    // could still reach this peer.
    auto adopted = local_socket::adopt(raw);
    if (!adopted) return std::unexpected(std::move(adopted.error()));
    local_socket::OwnedFd client = std::move(*adopted);
    const auto uid = local_socket::peer_uid(client.get());
    if (!uid) return std::unexpected(std::move(uid.error()));
    if (!local_socket::trusted_uid(*uid)) continue;  // closed by `client`
    const auto gone = local_socket::closed_without_data(client.get());
    if (!gone) return std::unexpected(std::move(gone.error()));
    if (*gone) continue;
    return IpcStream(std::move(client));
  }
}

Result<std::size_t> IpcStream::read(std::span<std::uint8_t> buf) {
  return local_socket::read_fd(fd_.get(), buf);
}

Result<std::size_t> IpcStream::write(std::span<const std::uint8_t> buf) {
  return local_socket::write_fd(fd_.get(), buf);
}

std::pair<IpcReadHalf, IpcWriteHalf> IpcStream::split() && {
  auto shared = std::make_shared<const local_socket::OwnedFd>(std::move(fd_));
  return {IpcReadHalf(shared), IpcWriteHalf(std::move(shared))};
}

Result<std::size_t> IpcReadHalf::read(std::span<std::uint8_t> buf) {
  return local_socket::read_fd(fd_ ? fd_->get() : -1, buf);
}

Result<std::size_t> IpcWriteHalf::write(std::span<const std::uint8_t> buf) {
  return local_socket::write_fd(fd_ ? fd_->get() : -1, buf);
}

}  // namespace qor
