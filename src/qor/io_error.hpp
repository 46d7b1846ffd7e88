// IoError, IoErrorKind and Result<T>: the one error model of the library.
//
// Every fallible operation returns Result<T> = std::expected<T, IoError>.
// An IoError is a kind plus exactly one of:
//   - an operating-system code (text: "<strerror> (os error N)"),
//   - a fixed or formatted message (text: the message, exactly), or
//   - a carried decoder / handshake error (text: that error's own text).
// The text is part of the protocol's observable behaviour, so it is kept
// exact; the human-facing "Kind: text" form is debug_text().
//
// "A thread stops with a message" (a broken invariant, a failed expectation)
// is a ThreadStop exception whose what() is "<message>: <cause>".
#pragma once

#include <cstdint>
#include <expected>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "qor/base64_error.hpp"
#include "qor/handshake_error.hpp"
#include "qor/json/error.hpp"

namespace qor {

// The kinds the library produces (InvalidData, TimedOut, UnexpectedEof,
// Other, WriteZero, InvalidInput, Interrupted) and those the operating system
// reports, each mapped once from errno in IoError::os().
enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

// kind_name: the kind's name as written in code, e.g. "TimedOut".
std::string_view kind_name(IoErrorKind kind) noexcept;

class IoError {
 public:
  using Carried = std::variant<json::Error, HandshakeError, Base64Error>;

  // An error with a fixed or formatted message.
  IoError(IoErrorKind kind, std::string message);

  // os: the error for errno value `code`, its kind mapped from the code.
  static IoError os(int code);
  // os: the same with a kind chosen by the caller (the code is kept).
  static IoError os(IoErrorKind kind, int code);
  // carrying: an error whose text is the carried error's text.
  static IoError carrying(IoErrorKind kind, Carried carried);

  IoErrorKind kind() const noexcept { return kind_; }
  // The exact text (see the file comment).
  std::string text() const;
  // "Kind: text", for people reading logs and test failures.
  std::string debug_text() const;
  std::optional<int> os_code() const noexcept;
  // The carried error, or nullptr.
  const Carried* carried() const noexcept { return std::get_if<Carried>(&detail_); }

 private:
  struct OsCode {
    int code;
  };
  struct DetailTag {};
  IoError(DetailTag, IoErrorKind kind, std::variant<std::string, OsCode, Carried> detail)
      : kind_(kind), detail_(std::move(detail)) {}

  IoErrorKind kind_;
  std::variant<std::string, OsCode, Carried> detail_;
};

template <class T>
using Result = std::expected<T, IoError>;

// invalid_data: wraps a decoder's error or a HandshakeError as InvalidData;
// a JSON error that says the decoder ran out of memory becomes OutOfMemory
// instead, since the input was not at fault.
IoError invalid_data(IoError::Carried carried);

// out_of_memory: OutOfMemory with the text "out of memory: <what>", or just
// "out of memory" when even that text cannot be allocated (that one fits
// std::string's inline buffer). Never throws.
[[nodiscard]] IoError out_of_memory(std::string_view what) noexcept;

// or_out_of_memory: the result of f(), or out_of_memory(what) when f throws
// std::bad_alloc. Every fallible call on a caller's thread goes through it,
// so running out of memory is an error value like any other.
template <class F>
[[nodiscard]] auto or_out_of_memory(std::string_view what, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory(what));
  }
}

// The exception of a thread that stops with a message.
class ThreadStop : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// stop_thread: throws ThreadStop("<message>: <cause>").
[[noreturn]] void stop_thread(std::string_view message, std::string_view cause);
[[noreturn]] void stop_thread(std::string_view message, const IoError& cause);

}  // namespace qor
