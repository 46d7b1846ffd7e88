/*
 * Maps errno values to IoErrorKind, names each kind, and builds and renders IoError values. An
 * IoError's detail holds a message, an OS code or a carried error, and text() chooses its
 * rendering by which one is held; debug_text() puts the kind's name in front of it. invalid_data
 * and out_of_memory build the decoder and allocation errors, and stop_thread turns a message and a
 * cause into a thrown ThreadStop.
 */
#include "qor/io_error.hpp"

#include <cerrno>
#include <cstring>
#include <new>

namespace qor {
namespace {

// The one place errno becomes a kind.
IoErrorKind kind_of_errno(int code) noexcept {
  // Each unlisted code falls to Other; e.g. EPIPE becomes BrokenPipe, and ENOSPC, absent from the
  // list, becomes Other.
  switch (code) {
    case ENOENT:
      return IoErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case ECONNREFUSED:
      return IoErrorKind::ConnectionRefused;
    case ECONNRESET:
      return IoErrorKind::ConnectionReset;
    case ECONNABORTED:
      return IoErrorKind::ConnectionAborted;
    case ENOTCONN:
      return IoErrorKind::NotConnected;
    case EADDRINUSE:
      return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL:
      return IoErrorKind::AddrNotAvailable;
    case EPIPE:
      return IoErrorKind::BrokenPipe;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    case EAGAIN:
      return IoErrorKind::WouldBlock;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case ETIMEDOUT:
      return IoErrorKind::TimedOut;
    case EINTR:
      return IoErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP:
      return IoErrorKind::Unsupported;
    case ENOMEM:
      return IoErrorKind::OutOfMemory;
    default:
      return IoErrorKind::Other;
  }
}

std::string os_text(int code) {
  char buf[256];
  // GNU strerror_r returns a pointer to the text (maybe not into buf).
  const char* text = strerror_r(code, buf, sizeof buf);
  // The text is copied into the returned string before buf goes out of scope, so no pointer into
  // buf escapes.
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

}  // namespace

std::string_view kind_name(IoErrorKind kind) noexcept {
  switch (kind) {
    case IoErrorKind::NotFound:
      return "NotFound";
    case IoErrorKind::PermissionDenied:
      return "PermissionDenied";
    case IoErrorKind::ConnectionRefused:
      return "ConnectionRefused";
    case IoErrorKind::ConnectionReset:
      return "ConnectionReset";
    case IoErrorKind::ConnectionAborted:
      return "ConnectionAborted";
    case IoErrorKind::NotConnected:
      return "NotConnected";
    case IoErrorKind::AddrInUse:
      return "AddrInUse";
    case IoErrorKind::AddrNotAvailable:
      return "AddrNotAvailable";
    case IoErrorKind::BrokenPipe:
      return "BrokenPipe";
    case IoErrorKind::AlreadyExists:
      return "AlreadyExists";
    case IoErrorKind::WouldBlock:
      return "WouldBlock";
    case IoErrorKind::InvalidInput:
      return "InvalidInput";
    case IoErrorKind::InvalidData:
      return "InvalidData";
    case IoErrorKind::TimedOut:
      return "TimedOut";
    case IoErrorKind::WriteZero:
      return "WriteZero";
    case IoErrorKind::Interrupted:
      return "Interrupted";
    case IoErrorKind::Unsupported:
      return "Unsupported";
    case IoErrorKind::UnexpectedEof:
      return "UnexpectedEof";
    case IoErrorKind::OutOfMemory:
      return "OutOfMemory";
    case IoErrorKind::Other:
      return "Other";
  }
  return "Other";  // unreachable: the switch covers every kind
}

IoError::IoError(IoErrorKind kind, std::string message)
    : kind_(kind), detail_(std::move(message)) {}

// The kind comes from kind_of_errno while the raw code is still stored, so os_code() returns it
// and text() formats it; e.g. os(ETIMEDOUT) is a TimedOut error.
IoError IoError::os(int code) { return os(kind_of_errno(code), code); }

IoError IoError::os(IoErrorKind kind, int code) { return IoError(DetailTag{}, kind, OsCode{code}); }

IoError IoError::carrying(IoErrorKind kind, Carried carried) {
  // Wrapping carried in the three-way variant stores it as the Carried alternative, which
  // carried() later finds with get_if.
  return IoError(DetailTag{}, kind, std::variant<std::string, OsCode, Carried>(std::move(carried)));
}

std::string IoError::text() const {
  struct Visitor {
    std::string operator()(const std::string& message) const { return message; }
    std::string operator()(const OsCode& os) const { return os_text(os.code); }
    std::string operator()(const Carried& carried) const {
      // The carried types give their text differently: HandshakeError through display(), the
      // others through text(); if constexpr picks the call per alternative at compile time.
      return std::visit(
          [](const auto& e) {
            if constexpr (std::is_same_v<std::decay_t<decltype(e)>, HandshakeError>) {
              return e.display();
            } else {
              return e.text();
            }
          },
          carried);
    }
  };
  return std::visit(Visitor{}, detail_);
}

// E.g. a WriteZero error reads "WriteZero: failed to write whole buffer".
std::string IoError::debug_text() const { return std::string(kind_name(kind_)) + ": " + text(); }

std::optional<int> IoError::os_code() const noexcept {
  // Only errors built by os() hold an OsCode; message and carried errors give nullopt.
  if (const auto* os = std::get_if<OsCode>(&detail_)) return os->code;
  return std::nullopt;
}

IoError invalid_data(IoError::Carried carried) {
  // Only a json::Error can signal out-of-memory; a HandshakeError or Base64Error always becomes
  // InvalidData.
  const auto* json = std::get_if<json::Error>(&carried);
  const bool no_memory = json != nullptr && json->is_out_of_memory();
  return IoError::carrying(no_memory ? IoErrorKind::OutOfMemory : IoErrorKind::InvalidData,
                           std::move(carried));
}

IoError out_of_memory(std::string_view what) noexcept {
  // Building the text and constructing the IoError both sit inside the try, so a bad_alloc from
  // either leads to the short fallback.
  try {
    std::string text = "out of memory: ";
    text += what;
    return IoError(IoErrorKind::OutOfMemory, std::move(text));
  } catch (const std::bad_alloc&) {
    return IoError(IoErrorKind::OutOfMemory, "out of memory");
  }
}

void stop_thread(std::string_view message, std::string_view cause) {
  std::string what(message);
  what += ": ";
  what += cause;
  throw ThreadStop(what);
}

// The cause is rendered with its kind, so what() reads e.g. "reading hello: UnexpectedEof: failed
// to fill whole buffer".
void stop_thread(std::string_view message, const IoError& cause) {
  stop_thread(message, cause.debug_text());
}

}  // namespace qor
