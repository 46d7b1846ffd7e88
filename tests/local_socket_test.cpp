/*
 * Exercises qor::local_socket end to end: bind creates a named listener, connect reaches it,
 * accept hands back the server side, and each IpcStream moves bytes until its peer closes. The
 * helpers at the top insist on whole transfers and record failures instead of aborting, so one
 * broken step leaves an empty stream and the test goes on. Tests pin the error kind, OS code and
 * exact text for name clashes, missing listeners, NULs, over-long names, closed peers and signals.
 * They also check that accept passes over connections that sent nothing or that come from another
 * user.
 */
#include "qor/local_socket.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include "test_support.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::string_view_literals;
using qor::IoErrorKind;
using qor::IpcStream;

// A name no other test (or test run) uses.
std::string unique_name(std::string_view test) {
  return qor::test::unique_name("qor-local-socket-test-" + std::string(test));
}

// Views the string's bytes without copying, so the string must outlive the span; write_all narrows
// this view as bytes go out.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// write_all / read_exactly: test helpers that insist on whole transfers.
template <class Stream>
void write_all(Stream& stream, std::string_view text) {
  auto data = bytes_of(text);
  // write may take only part of the span, so the loop drops what was written and goes again. A
  // zero-byte write would loop forever, hence the ASSERT_GT. A failed ASSERT returns from this
  // helper only, so the calling test carries on.
  while (!data.empty()) {
    auto n = stream.write(data);
    ASSERT_TRUE(n.has_value()) << n.error().debug_text();
    ASSERT_GT(*n, 0u);
    data = data.subspan(*n);
  }
}

template <class Stream>
std::string read_exactly(Stream& stream, std::size_t count) {
  std::string out(count, '\0');
  std::size_t got = 0;
  // A zero-byte read is end of stream and stops the loop early, so the result can be shorter than
  // count. For example, 3 bytes then a close gives a 3-byte string, which the caller's EXPECT_EQ
  // rejects.
  while (got < count) {
    auto n = stream.read(std::span(reinterpret_cast<std::uint8_t*>(out.data()) + got, count - got));
    // On error the bytes already read are returned with the failure recorded, not the zero-filled
    // rest of out.
    if (!n.has_value()) {
      ADD_FAILURE() << n.error().debug_text();
      return out.substr(0, got);
    }
    if (*n == 0) break;
    got += *n;
  }
  return out.substr(0, got);
}

template <class Stream>
qor::Result<std::size_t> read_some(Stream& stream) {
  // Does one read of up to 64 bytes and returns the raw result, so a test can see 0 for end of
  // stream or an error kind such as Interrupted.
  std::uint8_t buf[64];
  return stream.read(buf);
}

// must_connect / must_accept: the stream, or (after recording the failure)
// an empty one whose calls fail.
IpcStream must_connect(const std::string& name) {
  auto stream = qor::local_socket::connect(name);
  if (!stream.has_value()) {
    ADD_FAILURE() << "connect: " << stream.error().debug_text();
    // A stream over an empty OwnedFd lets the test keep running after the recorded failure.
    return IpcStream(qor::local_socket::OwnedFd());
  }
  return std::move(*stream);
}

IpcStream must_accept(qor::IpcListener& listener) {
  auto stream = listener.accept();
  if (!stream.has_value()) {
    ADD_FAILURE() << "accept: " << stream.error().debug_text();
    return IpcStream(qor::local_socket::OwnedFd());
  }
  return std::move(*stream);
}

TEST(LocalSocketTest, ClientConnectsAndWritesBeforeAccept) {
  const auto name = unique_name("early");
  auto listener = qor::local_socket::bind(name);
  ASSERT_TRUE(listener.has_value()) << listener.error().debug_text();

  // Connect and write succeed before any accept is pending; the bytes wait with the connection
  // until the server side is taken.
  auto client = must_connect(name);
  write_all(client, "hello before accept");

  auto server = must_accept(*listener);
  EXPECT_EQ(read_exactly(server, 19), "hello before accept");
  write_all(server, "back");
  EXPECT_EQ(read_exactly(client, 4), "back");
  EXPECT_TRUE(server.flush().has_value());
}

TEST(LocalSocketTest, SecondBindFailsAndFirstListenerStillAccepts) {
  const auto name = unique_name("twice");
  auto first = qor::local_socket::bind(name);
  ASSERT_TRUE(first.has_value()) << first.error().debug_text();

  auto second = qor::local_socket::bind(name);
  ASSERT_FALSE(second.has_value());
  // The text carries the OS code in Linux numbering (98 for EADDRINUSE, 111 for ECONNREFUSED
  // below), which ties these checks to Linux errno values.
  EXPECT_EQ(second.error().kind(), IoErrorKind::AddrInUse);
  EXPECT_EQ(second.error().os_code(), EADDRINUSE);
  EXPECT_EQ(second.error().text(), "Address already in use (os error 98)");

  // The refused second bind must leave the first listener working: it still accepts.
  auto client = must_connect(name);
  write_all(client, "x");
  auto server = must_accept(*first);
  EXPECT_EQ(read_exactly(server, 1), "x");
}

TEST(LocalSocketTest, NameIsFreeAgainOnceItsListenerIsReleased) {
  const auto name = unique_name("reuse");
  {
    auto first = qor::local_socket::bind(name);
    ASSERT_TRUE(first.has_value()) << first.error().debug_text();
  }
  // The first listener was released at the end of the block above, so binding the same name again
  // must succeed.
  auto again = qor::local_socket::bind(name);
  EXPECT_TRUE(again.has_value()) << again.error().debug_text();
}

TEST(LocalSocketTest, ConnectWithoutListenerIsNotFound) {
  auto stream = qor::local_socket::connect(unique_name("nobody"));
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().kind(), IoErrorKind::NotFound);
  // A name with no listener maps to NotFound, while the OS code stays ECONNREFUSED.
  EXPECT_EQ(stream.error().os_code(), ECONNREFUSED);
  EXPECT_EQ(stream.error().text(), "Connection refused (os error 111)");
}

struct NulCase {
  std::string_view name;
  int position;
};

// Each position is 9 more than the index of the first NUL, counted in UTF-16 code units. é counts
// 1 and 😀 counts 2, so "漢😀x\0" gives 9 + 1 + 2 + 1 = 13. "a\0b\0" reports only its first NUL,
// giving 10.
constexpr NulCase kNulCases[] = {
    {"\0"sv, 9},      {"ab\0"sv, 11},   {"é\0"sv, 10},        {"😀\0"sv, 11},
    {"a\0b\0"sv, 10}, {"漢😀x\0"sv, 13}, {"pipe\0tail"sv, 13},
};

TEST(LocalSocketTest, NulInNameIsRefusedWithItsPipePathPosition) {
  for (const auto& row : kNulCases) {
    SCOPED_TRACE(testing::Message() << "position " << row.position);
    const std::string expected = "invalid named pipe path: invalid nul value found at position " +
                                 std::to_string(row.position);
    // bind and connect refuse the name alike, with the same kind and text.
    auto listener = qor::local_socket::bind(row.name);
    ASSERT_FALSE(listener.has_value());
    EXPECT_EQ(listener.error().kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(listener.error().text(), expected);

    auto stream = qor::local_socket::connect(row.name);
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(stream.error().text(), expected);
  }
}

TEST(LocalSocketTest, NulInNameCreatesNothing) {
  // Were the name cut at the NUL, a listener on the part before it would exist.
  const auto name = unique_name("nul");
  // The length 5 keeps "\0rest" whole; built from the literal alone, the string would stop at the
  // NUL.
  auto listener = qor::local_socket::bind(name + std::string("\0rest", 5));
  ASSERT_FALSE(listener.has_value());
  // Connecting to the part before the NUL must find no listener.
  auto stream = qor::local_socket::connect(name);
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().kind(), IoErrorKind::NotFound);
}

TEST(LocalSocketTest, NameLengthLimit) {
  std::string longest = unique_name("long-");
  // Pads the unique name with 'x' up to MAX_NAME_LEN bytes, the longest name that is still
  // accepted.
  longest.resize(qor::local_socket::MAX_NAME_LEN, 'x');
  auto listener = qor::local_socket::bind(longest);
  ASSERT_TRUE(listener.has_value()) << listener.error().debug_text();
  auto client = must_connect(longest);
  write_all(client, "k");
  auto server = must_accept(*listener);
  EXPECT_EQ(read_exactly(server, 1), "k");

  const std::string too_long = longest + "x";
  // One byte more, 108, is refused with this message, so the limit reported here is 107.
  const std::string expected = "local socket name too long: 108 bytes, at most 107";
  auto refused = qor::local_socket::bind(too_long);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(refused.error().text(), expected);
  auto not_connected = qor::local_socket::connect(too_long);
  ASSERT_FALSE(not_connected.has_value());
  EXPECT_EQ(not_connected.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(not_connected.error().text(), expected);
}

TEST(LocalSocketTest, AcceptPassesOverClientThatClosedWithoutSending) {
  const auto name = unique_name("probe");
  auto listener = qor::local_socket::bind(name);
  ASSERT_TRUE(listener.has_value()) << listener.error().debug_text();

  { auto probe = must_connect(name); }
  // This client writes and then closes before accept. Unlike the probe, it sent bytes, so accept
  // keeps it.
  auto wrote_and_left = must_connect(name);
  write_all(wrote_and_left, "left a note");
  { auto gone = std::move(wrote_and_left); }
  // This client stays open and must come out of the second accept.
  auto waiting = must_connect(name);
  write_all(waiting, "second");

  // The probe is skipped; the client that wrote and closed is kept, its
  // bytes readable, then end of stream.
  auto first = must_accept(*listener);
  EXPECT_EQ(read_exactly(first, 11), "left a note");
  // After the 11 buffered bytes, the read returns 0, which is the client's earlier close.
  auto end = read_some(first);
  ASSERT_TRUE(end.has_value()) << end.error().debug_text();
  EXPECT_EQ(*end, 0u);

  auto second = must_accept(*listener);
  EXPECT_EQ(read_exactly(second, 6), "second");
}

// A connected pair: `client` from connect, `server` from accept.
struct Pair {
  IpcStream client;
  IpcStream server;
};

// Binds a fresh name, connects and accepts. The listener is dropped on return while the pair lives
// on. EXPECT is used rather than ASSERT because ASSERT works only in functions that return void.
Pair connected_pair(std::string_view test) {
  const auto name = unique_name(test);
  auto listener = qor::local_socket::bind(name);
  EXPECT_TRUE(listener.has_value()) << listener.error().debug_text();
  auto client = must_connect(name);
  write_all(client, "!");  // so that accept does not take it for a probe
  auto server = must_accept(*listener);
  EXPECT_EQ(read_exactly(server, 1), "!");
  return Pair{std::move(client), std::move(server)};
}

TEST(LocalSocketTest, SplitHalvesReadAndWriteFromTwoThreadsAtOnce) {
  auto pair = connected_pair("split");
  // split consumes the server stream and gives a read half and a write half, each usable from its
  // own thread.
  auto [reader, writer] = std::move(pair.server).split();

  // The flag only shows the thread has started, not that its read is blocking. The client writes
  // "pong" only after it has read "ping", so the read either waits for it or finds it already
  // there.
  std::atomic<bool> reading{false};
  std::string received;
  std::thread reader_thread([&, &r = reader] {
    reading = true;
    received = read_exactly(r, 4);  // blocks until the client answers
  });
  while (!reading) std::this_thread::yield();

  // While the reader thread waits, this thread writes on the other half.
  write_all(writer, "ping");
  EXPECT_EQ(read_exactly(pair.client, 4), "ping");
  write_all(pair.client, "pong");
  reader_thread.join();
  EXPECT_EQ(received, "pong");
  EXPECT_TRUE(writer.flush().has_value());
}

TEST(LocalSocketTest, SplitConnectionClosesWhenBothHalvesAreReleased) {
  auto pair = connected_pair("halves");
  auto [reader, writer] = std::move(pair.server).split();

  { auto dropped = std::move(reader); }
  // The write half alone keeps the connection open in both directions.
  write_all(writer, "still");
  // With the read half gone, the write half still delivers, so dropping one half must not shut the
  // connection.
  EXPECT_EQ(read_exactly(pair.client, 5), "still");

  { auto dropped = std::move(writer); }
  // Only once both halves are released does the client read 0.
  auto end = read_some(pair.client);
  ASSERT_TRUE(end.has_value()) << end.error().debug_text();
  EXPECT_EQ(*end, 0u);
}

TEST(LocalSocketTest, ReadAfterPeerClosedIsEndOfStream) {
  struct Case {
    const char* what;
    bool peer_leaves_unread_data;  // the peer's close then resets the connection
  };
  for (const Case row : {Case{"orderly close", false}, Case{"close with unread data", true}}) {
    SCOPED_TRACE(row.what);
    auto pair = connected_pair(row.peer_leaves_unread_data ? "reset" : "closed");
    // These words are written before the server's close, and the client must still receive them in
    // both cases.
    write_all(pair.server, "last words");
    if (row.peer_leaves_unread_data) write_all(pair.client, "never read");
    { auto gone = std::move(pair.server); }

    // What was written before the close still arrives, then end of stream.
    EXPECT_EQ(read_exactly(pair.client, 10), "last words");
    // Reading twice shows that end of stream keeps returning 0 rather than turning into an error
    // on a later call.
    for (int i = 0; i < 2; ++i) {
      auto end = read_some(pair.client);
      ASSERT_TRUE(end.has_value()) << end.error().debug_text();
      EXPECT_EQ(*end, 0u);
    }
  }
}

TEST(LocalSocketTest, WriteToClosedPeerIsBrokenPipeWithoutSignal) {
  // SIGPIPE keeps its default action here: were it raised, the process ends.
  auto pair = connected_pair("broken");
  { auto gone = std::move(pair.server); }
  // The very first write after the peer's release already fails, so the close is seen at once
  // rather than on some later write.
  auto whole = pair.client.write(bytes_of("anyone there?"));
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().kind(), IoErrorKind::BrokenPipe);
  EXPECT_EQ(whole.error().os_code(), EPIPE);

  // The write half of a split stream must fail the same way.
  auto split_pair = connected_pair("broken-half");
  auto [reader, writer] = std::move(split_pair.client).split();
  { auto gone = std::move(split_pair.server); }
  auto half = writer.write(bytes_of("anyone there?"));
  ASSERT_FALSE(half.has_value());
  EXPECT_EQ(half.error().kind(), IoErrorKind::BrokenPipe);
  EXPECT_EQ(half.error().os_code(), EPIPE);
}

// Signals without SA_RESTART, so that a blocked call sees EINTR. The handler
// is the test's own, restored afterwards; the library installs none.
class InterruptTest : public testing::Test {
 protected:
  void SetUp() override {
    struct sigaction action {};
    // A lambda that captures nothing converts to the plain function pointer sa_handler takes. The
    // empty body only lets the signal break into the blocked call.
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    // previous_ saves the prior action so that TearDown puts it back for later tests.
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous_), 0);
  }
  void TearDown() override { ::sigaction(SIGUSR1, &previous_, nullptr); }

  // Signals `thread` until `done`: the first signal may come before the call
  // blocks, so keep knocking.
  static void interrupt_until(std::thread& thread, const std::atomic<bool>& done) {
    while (!done) {
      ::pthread_kill(thread.native_handle(), SIGUSR1);
      // The 5 ms pause paces the signals while waiting for done.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  struct sigaction previous_ {};
};

TEST_F(InterruptTest, InterruptedReadReturnsInterrupted) {
  auto pair = connected_pair("eintr-read");
  std::atomic<bool> done{false};
  // Starts as a success, so a read that was never interrupted fails the ASSERT_FALSE below.
  qor::Result<std::size_t> result = 0u;
  std::thread reader([&] {
    result = read_some(pair.server);
    done = true;
  });
  interrupt_until(reader, done);
  reader.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), IoErrorKind::Interrupted);
  EXPECT_EQ(result.error().os_code(), EINTR);
}

TEST_F(InterruptTest, AcceptRetriesAfterInterruption) {
  const auto name = unique_name("eintr-accept");
  auto listener = qor::local_socket::bind(name);
  ASSERT_TRUE(listener.has_value()) << listener.error().debug_text();
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  std::string received;
  std::thread acceptor([&] {
    started = true;
    auto server = must_accept(*listener);
    received = read_exactly(server, 3);
    done = true;
  });
  while (!started) std::this_thread::yield();
  // Sends twenty signals 5 ms apart, about 100 ms, while no client exists yet. accept must retry
  // after each EINTR rather than return, so the connection made afterwards still arrives.
  for (int i = 0; i < 20; ++i) {
    ::pthread_kill(acceptor.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto client = must_connect(name);
  write_all(client, "yes");
  acceptor.join();
  EXPECT_EQ(received, "yes");
}

// Peers of another user: needs root to take on another uid in a child.
class OtherUserTest : public testing::Test {
 protected:
  static constexpr uid_t kNobody = 65534;

  void SetUp() override {
    // Only root may switch to another uid, so the test is skipped for other users.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    // to_parent_ carries the child's ready byte, and to_child_ lets the parent release the child
    // by closing its write end.
    ASSERT_EQ(::pipe(to_parent_), 0);
    ASSERT_EQ(::pipe(to_child_), 0);
  }
  void TearDown() override {
    for (int fd : {to_parent_[0], to_parent_[1], to_child_[0], to_child_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Runs `body` in a child as uid/gid 65534; its return value is the exit
  // status. The child is killed by an alarm should it hang.
  template <class Body>
  pid_t spawn_as_nobody(Body body) {
    const pid_t pid = ::fork();
    // In the child, a 20 s alarm is armed, unused pipe ends are closed and the user is dropped.
    // The child then exits with body's result through _exit, which runs no atexit handlers or
    // gtest teardown in the forked copy.
    if (pid == 0) {
      ::alarm(20);
      ::close(to_parent_[0]);
      ::close(to_child_[1]);
      // setgid must come before setuid: once the uid is no longer 0, the group can no longer be
      // changed. Exit code 90 marks this step failing.
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(90);
      ::_exit(body());
    }
    ::close(to_parent_[1]);
    ::close(to_child_[0]);
    // The parent marks its closed ends -1 so that TearDown does not close them a second time.
    to_parent_[1] = to_child_[0] = -1;
    return pid;
  }

  // The child's "ready" byte, with a generous deadline so a broken child
  // cannot hang the test.
  bool wait_for_child() {
    pollfd p{to_parent_[0], POLLIN, 0};
    // Waits up to 20000 ms for the ready byte; a timeout or a poll error returns false instead of
    // blocking in read.
    if (::poll(&p, 1, 20000) != 1) return false;
    char byte;
    return ::read(to_parent_[0], &byte, 1) == 1;
  }

  static int exit_status(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    // A normal exit gives its status, death by a signal such as the alarm gives 128 plus the
    // signal, and a failed waitpid gives -1. Anything but 0 fails the caller's EXPECT.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  int to_parent_[2] = {-1, -1};
  int to_child_[2] = {-1, -1};
};

TEST_F(OtherUserTest, AcceptPassesOverClientOfAnotherUser) {
  const auto name = unique_name("foreign-client");
  auto listener = qor::local_socket::bind(name);
  ASSERT_TRUE(listener.has_value()) << listener.error().debug_text();

  const int ready = to_parent_[1];
  const pid_t child = spawn_as_nobody([&] {
    auto stream = qor::local_socket::connect(name);  // a root listener is trusted
    if (!stream) return 1;
    // Having written bytes, this connection is not a mere probe, so only the other uid can make
    // accept pass over it. Each return code 1 to 5 names the step that failed.
    if (!stream->write(bytes_of("intruder")).has_value()) return 2;
    if (::write(ready, "r", 1) != 1) return 3;
    std::uint8_t buf[16];
    auto n = stream->read(buf);  // end of stream once the listener passes over us
    if (!n) return 4;
    return *n == 0 ? 0 : 5;
  });
  // The child's connection is queued before root's, so accept meets it first.
  ASSERT_TRUE(wait_for_child());

  {
    auto client = must_connect(name);
    write_all(client, "root");
    auto server = must_accept(*listener);
    EXPECT_EQ(read_exactly(server, 4), "root");
  }  // released first, so a wrongly accepted child sees its end and exits
  EXPECT_EQ(exit_status(child), 0);
}

TEST_F(OtherUserTest, ConnectRefusesListenerOfAnotherUser) {
  const auto name = unique_name("foreign-listener");
  const int ready = to_parent_[1];
  const int release = to_child_[0];
  const pid_t child = spawn_as_nobody([&] {
    auto listener = qor::local_socket::bind(name);
    if (!listener) return 1;
    if (::write(ready, "r", 1) != 1) return 2;
    char byte;
    (void)::read(release, &byte, 1);  // hold the listener until the parent is done
    return 0;
  });
  ASSERT_TRUE(wait_for_child());

  // The child is released only after this connect, so its listener is still bound when the connect
  // is refused. Closing to_child_[1] then ends the child's read and lets it exit 0.
  auto stream = qor::local_socket::connect(name);
  ::close(to_child_[1]);
  to_child_[1] = -1;
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().kind(), IoErrorKind::PermissionDenied);
  // The refusal names the listener's owner, the uid the child switched to.
  EXPECT_EQ(stream.error().text(), "local socket listener belongs to uid 65534");
  EXPECT_EQ(exit_status(child), 0);
}

}  // namespace
