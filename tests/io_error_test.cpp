// IoError: its kind and its exact text for each of its three forms, errno
// mapping, carried decoder and handshake errors, and stop_thread.
#include "qor/io_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

namespace qor {
namespace {

// Built from a kind and a message: text() is the message unchanged, and debug_text() puts the
// kind's name and a colon in front. Neither an OS code nor a carried error is set.
TEST(IoError, MessageIsTheTextExactly) {
  const IoError e(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  EXPECT_EQ(e.kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(e.text(), "failed to fill whole buffer");
  EXPECT_EQ(e.debug_text(), "UnexpectedEof: failed to fill whole buffer");
  EXPECT_EQ(e.os_code(), std::nullopt);
  EXPECT_EQ(e.carried(), nullptr);
}

// An errno value, the kind it must map to, and the expected text: the system's message followed by
// "(os error N)", where N is the code itself.
struct OsRow {
  int code;
  IoErrorKind kind;
  std::string_view text;
};

TEST(IoError, OsCodeMapsToItsKindAndKeepsTheCode) {
  // EBADF has no kind of its own in these rows and is expected to fall to Other.
  const std::vector<OsRow> rows = {
      {ENOENT, IoErrorKind::NotFound, "No such file or directory (os error 2)"},
      {EACCES, IoErrorKind::PermissionDenied, "Permission denied (os error 13)"},
      {ECONNREFUSED, IoErrorKind::ConnectionRefused, "Connection refused (os error 111)"},
      {ECONNRESET, IoErrorKind::ConnectionReset, "Connection reset by peer (os error 104)"},
      {EPIPE, IoErrorKind::BrokenPipe, "Broken pipe (os error 32)"},
      {EAGAIN, IoErrorKind::WouldBlock, "Resource temporarily unavailable (os error 11)"},
      {EINVAL, IoErrorKind::InvalidInput, "Invalid argument (os error 22)"},
      {EINTR, IoErrorKind::Interrupted, "Interrupted system call (os error 4)"},
      {EBADF, IoErrorKind::Other, "Bad file descriptor (os error 9)"},
  };
  for (const OsRow& row : rows) {
    SCOPED_TRACE(std::string(row.text));
    const IoError e = IoError::os(row.code);
    EXPECT_EQ(e.kind(), row.kind);
    EXPECT_EQ(e.text(), row.text);
    // os_code() must give back the very errno the error was built from.
    EXPECT_EQ(e.os_code(), row.code);
    EXPECT_EQ(e.carried(), nullptr);
  }
  // A kind chosen by the caller; the code and its text are kept.
  const IoError chosen = IoError::os(IoErrorKind::TimedOut, EAGAIN);
  EXPECT_EQ(chosen.kind(), IoErrorKind::TimedOut);
  EXPECT_EQ(chosen.os_code(), EAGAIN);
  EXPECT_EQ(chosen.debug_text(), "TimedOut: Resource temporarily unavailable (os error 11)");
}

// A carried error and the text the wrapping IoError must show.
struct CarriedRow {
  IoError::Carried carried;
  std::string_view text;
};

// A decoder's failure travels as InvalidData whose text is the carried
// error's own text, the position of a JSON text error included.
TEST(IoError, InvalidDataCarriesTheDecoderErrorAndItsText) {
  // The rows carry JSON, handshake and Base64 errors. A JSON error with a position shows it in the
  // text, and one without shows the bare message.
  const std::vector<CarriedRow> rows = {
      {json::Error("trailing characters", json::Position{2, 5}),
       "trailing characters at line 2 column 5"},
      {json::Error("missing field `role`"), "missing field `role`"},
      {HandshakeError(HandshakeError::IncompatibleVersion{0, 1}),
       "peer protocol version 0 below minimum supported 1"},
      {HandshakeError(HandshakeError::UnexpectedRole{Role::Brain, Role::Broker}),
       "expected peer role Brain, got Broker"},
      {Base64Error(Base64Error::Fault::InvalidLength, 5), "invalid length 5"},
  };
  for (const CarriedRow& row : rows) {
    SCOPED_TRACE(std::string(row.text));
    // invalid_data wraps the error with kind InvalidData and keeps it, so carried() compares equal
    // to the original.
    const IoError e = invalid_data(row.carried);
    EXPECT_EQ(e.kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(e.text(), row.text);
    EXPECT_EQ(e.debug_text(), "InvalidData: " + std::string(row.text));
    EXPECT_EQ(e.os_code(), std::nullopt);
    ASSERT_NE(e.carried(), nullptr);
    EXPECT_EQ(*e.carried(), row.carried);
  }
  // carrying takes a kind of the caller's choice; the text is still the carried error's own.
  const IoError other = IoError::carrying(IoErrorKind::Other, json::Error("x"));
  EXPECT_EQ(other.kind(), IoErrorKind::Other);
  EXPECT_EQ(other.text(), "x");
}

// stop_thread must never return but throw ThreadStop. Its what() is the message, a colon and a
// space, then the cause: an IoError in its debug form, or a string as given.
TEST(IoError, StopThreadReportsTheMessageThenTheCause) {
  try {
    stop_thread("reader stopped", IoError(IoErrorKind::TimedOut, "read timed out"));
    // Reached only if stop_thread returns, which fails the test.
    FAIL() << "stop_thread returned";
  } catch (const ThreadStop& stop) {
    EXPECT_STREQ(stop.what(), "reader stopped: TimedOut: read timed out");
  }
  try {
    stop_thread("unexpected reply", "Ok(3)");
    FAIL() << "stop_thread returned";
  } catch (const ThreadStop& stop) {
    EXPECT_STREQ(stop.what(), "unexpected reply: Ok(3)");
  }
}

}  // namespace
}  // namespace qor
