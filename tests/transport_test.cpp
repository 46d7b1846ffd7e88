#include "qor/transport.hpp"
#include "child_process.hpp"
#include "test_support.hpp"
#include "wire_bytes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "qor/brain.hpp"
#include "qor/codec.hpp"

namespace {

using namespace std::string_literals;
using qor::Hello;
using qor::IoError;
using qor::IoErrorKind;
using qor::IpcListener;
using qor::IpcStream;
using qor::Role;
namespace transport = qor::transport;

constexpr std::string_view kBrainHelloBody =
    R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})";
constexpr std::string_view kBrokerHelloBody =
    R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"broker"}})";

std::string unique_name() { return qor::test::unique_name("qor-transport-test"); }

using wire::frame;

std::string hello_frame(std::string_view payload, std::string_view kind = "hello",
                        std::string_view envelope_version = "1") {
  return frame(R"({"protocol_version":)" + std::string(envelope_version) + R"(,"kind":")" +
               std::string(kind) + R"(","payload":)" + std::string(payload) + "}");
}

using qor::test::expect_error;

// must: the listener or stream, or (after recording the failure) an empty
// one whose every call fails at once, so a failed set-up never hangs a test.
template <class T>
T must(qor::Result<T> result, std::string_view what) {
  if (result.has_value()) return std::move(*result);
  ADD_FAILURE() << what << ": " << result.error().debug_text();
  return T(qor::local_socket::OwnedFd());
}

// Raw transfers that bypass the codec, for the peer's side of a test.
void write_raw(IpcStream& stream, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = stream.write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    if (!n.has_value() || *n == 0) {
      ADD_FAILURE() << "raw write: " << (n ? "0 bytes" : n.error().debug_text());
      return;
    }
    bytes.remove_prefix(*n);
  }
}

std::string read_to_end(IpcStream& stream) {
  std::string out;
  std::uint8_t buf[256];
  for (;;) {
    auto n = stream.read(buf);
    if (!n.has_value()) {
      ADD_FAILURE() << "raw read: " << n.error().debug_text();
      return out;
    }
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// A listener on a fresh name with one client connected to it, not yet
// accepted.
struct Link {
  IpcListener listener;
  IpcStream client;
};

Link open_link() {
  const std::string name = unique_name();
  IpcListener listener = must(transport::bind(name), "bind " + name);
  IpcStream client = must(transport::connect(name), "connect " + name);
  return Link{std::move(listener), std::move(client)};
}

// ---- The handshake --------------------------------------------------------------

TEST(Handshake, HelloSentBeforeAcceptIsReadAfterIt) {
  const std::string name = unique_name();
  IpcListener listener = must(transport::bind(name), "bind");
  // The whole connecting side runs and finishes before anybody accepts: it
  // never waits for an answer.
  std::thread([&name] {
    IpcStream client = must(transport::connect(name), "connect");
    const auto sent = transport::send_hello(client, Role::Brain);
    EXPECT_TRUE(sent.has_value()) << sent.error().debug_text();
    const auto next = qor::codec::write_frame(client, qor::Envelope::make("after-hello", nullptr));
    EXPECT_TRUE(next.has_value()) << next.error().debug_text();
  }).join();

  IpcStream server = must(listener.accept(), "accept");
  const auto hello = transport::read_hello(server, Role::Brain);
  ASSERT_TRUE(hello.has_value()) << hello.error().debug_text();
  EXPECT_EQ(hello->protocol_version, 1u);
  EXPECT_EQ(hello->role, Role::Brain);

  // read_hello took exactly one frame; the next one follows intact.
  const auto next = qor::codec::read_frame(server);
  ASSERT_TRUE(next.has_value()) << next.error().debug_text();
  EXPECT_EQ(next->kind, "after-hello");
}

TEST(Handshake, SendHelloWritesOneFrameAndReadsNothing) {
  struct Row {
    Role role;
    std::string bytes;
  };
  const Row rows[] = {
      {Role::Brain, "\x00\x00\x00\x55"s + std::string(kBrainHelloBody)},
      {Role::Broker, "\x00\x00\x00\x56"s + std::string(kBrokerHelloBody)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(qor::debug_text(row.role));
    Link link = open_link();
    IpcStream server = must(link.listener.accept(), "accept");
    // Bytes waiting for the client before it sends: send_hello must leave
    // them unread.
    const std::string waiting = "not a frame, never read by send_hello";
    write_raw(server, waiting);
    std::thread client([&row, &waiting, stream = std::move(link.client)]() mutable {
      const auto sent = transport::send_hello(stream, row.role);
      EXPECT_TRUE(sent.has_value()) << sent.error().debug_text();
      std::string still_there(waiting.size(), '\0');
      std::size_t got = 0;
      while (got < waiting.size()) {
        auto n = stream.read(
            {reinterpret_cast<std::uint8_t*>(still_there.data()) + got, waiting.size() - got});
        if (!n.has_value() || *n == 0) break;
        got += *n;
      }
      EXPECT_EQ(still_there, waiting);
    });
    client.join();  // the client's stream is released with its thread
    EXPECT_EQ(read_to_end(server), row.bytes);
  }
}

// What the accepting side's read_hello makes of each possible first frame:
// everything the peer sends, then it closes its end.
TEST(Handshake, ReadHelloRefusesEveryBadFirstFrame) {
  enum class Carries { Nothing, JsonError, HandshakeError };
  struct Row {
    std::string_view what;
    std::string bytes;
    Role expected;
    IoErrorKind kind;
    std::string_view text;
    Carries carries;
  };
  const std::string valid_brain = R"({"protocol_version":1,"role":"brain"})";
  const Row rows[] = {
      {"stream ends inside the prefix", "\x00\x00"s, Role::Brain, IoErrorKind::UnexpectedEof,
       "failed to fill whole buffer", Carries::Nothing},
      {"stream ends inside the body", hello_frame(valid_brain).substr(0, 40), Role::Brain,
       IoErrorKind::UnexpectedEof, "failed to fill whole buffer", Carries::Nothing},
      {"frame too large", "\x01\x00\x00\x01{"s, Role::Brain, IoErrorKind::InvalidData,
       "frame too large: 16777217 bytes", Carries::Nothing},
      {"body not an Envelope", frame(R"({"kind":"hello","payload":{}})"), Role::Brain,
       IoErrorKind::InvalidData, "missing field `protocol_version` at line 1 column 29",
       Carries::JsonError},
      {"another kind", hello_frame(R"({"conn_id":1})", "net-stream-open"), Role::Brain,
       IoErrorKind::InvalidData, R"(expected hello frame, got kind "net-stream-open")",
       Carries::Nothing},
      {"kind with a capital H, checked before the payload", hello_frame("null", "Hello"),
       Role::Brain, IoErrorKind::InvalidData, R"(expected hello frame, got kind "Hello")",
       Carries::Nothing},
      {"kind with a quote and a line feed", hello_frame(valid_brain, R"(a\"b\nc)"), Role::Brain,
       IoErrorKind::InvalidData, R"(expected hello frame, got kind "a\"b\nc")", Carries::Nothing},
      {"empty kind", hello_frame(valid_brain, ""), Role::Brain, IoErrorKind::InvalidData,
       R"(expected hello frame, got kind "")", Carries::Nothing},
      {"payload absent", frame(R"({"protocol_version":1,"kind":"hello"})"), Role::Brain,
       IoErrorKind::InvalidData, "invalid type: null, expected struct Hello", Carries::JsonError},
      {"payload null", hello_frame("null"), Role::Brain, IoErrorKind::InvalidData,
       "invalid type: null, expected struct Hello", Carries::JsonError},
      {"payload lacking role", hello_frame(R"({"protocol_version":1})"), Role::Brain,
       IoErrorKind::InvalidData, "missing field `role`", Carries::JsonError},
      {"version 0", hello_frame(R"({"protocol_version":0,"role":"brain"})"), Role::Brain,
       IoErrorKind::InvalidData, "peer protocol version 0 below minimum supported 1",
       Carries::HandshakeError},
      {"version 0 and the wrong role: the version is checked first",
       hello_frame(R"({"protocol_version":0,"role":"broker"})"), Role::Brain,
       IoErrorKind::InvalidData, "peer protocol version 0 below minimum supported 1",
       Carries::HandshakeError},
      {"Broker when Brain is expected", hello_frame(R"({"protocol_version":1,"role":"broker"})"),
       Role::Brain, IoErrorKind::InvalidData, "expected peer role Brain, got Broker",
       Carries::HandshakeError},
      {"Brain when Broker is expected", hello_frame(valid_brain), Role::Broker,
       IoErrorKind::InvalidData, "expected peer role Broker, got Brain", Carries::HandshakeError},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Link link = open_link();
    std::thread peer([&row, stream = std::move(link.client)]() mutable {
      write_raw(stream, row.bytes);
    });  // the peer's end closes when its thread ends
    IpcStream server = must(link.listener.accept(), "accept");
    const auto result = transport::read_hello(server, row.expected);
    peer.join();

    expect_error(result, row.kind, row.text);
    if (result.has_value()) continue;
    const IoError::Carried* carried = result.error().carried();
    switch (row.carries) {
      case Carries::Nothing:
        EXPECT_EQ(carried, nullptr);
        break;
      case Carries::JsonError:
        ASSERT_NE(carried, nullptr);
        EXPECT_TRUE(std::holds_alternative<qor::json::Error>(*carried));
        break;
      case Carries::HandshakeError:
        ASSERT_NE(carried, nullptr);
        EXPECT_TRUE(std::holds_alternative<qor::HandshakeError>(*carried));
        break;
    }
  }
}

TEST(Handshake, ReadHelloAcceptsAnyVersionFromOneUp) {
  struct Row {
    std::string_view what;
    std::string bytes;
    Role expected;
    Hello hello;
  };
  const Row rows[] = {
      {"envelope version 0 is not examined",
       hello_frame(R"({"protocol_version":1,"role":"brain"})", "hello", "0"), Role::Brain,
       Hello{1, Role::Brain}},
      {"hello version 2", hello_frame(R"({"protocol_version":2,"role":"brain"})"), Role::Brain,
       Hello{2, Role::Brain}},
      {"hello version 4294967295", hello_frame(R"({"protocol_version":4294967295,"role":"brain"})"),
       Role::Brain, Hello{4294967295u, Role::Brain}},
      {"a broker's hello where a broker is expected",
       "\x00\x00\x00\x56"s + std::string(kBrokerHelloBody), Role::Broker, Hello{1, Role::Broker}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Link link = open_link();
    std::thread peer(
        [&row, stream = std::move(link.client)]() mutable { write_raw(stream, row.bytes); });
    IpcStream server = must(link.listener.accept(), "accept");
    const auto hello = transport::read_hello(server, row.expected);
    peer.join();
    ASSERT_TRUE(hello.has_value()) << hello.error().debug_text();
    EXPECT_EQ(*hello, row.hello);
  }
}

// ---- A peer that goes away ---------------------------------------------------------

TEST(Handshake, PeerThatResetsMidFrameIsUnexpectedEof) {
  Link link = open_link();
  IpcStream server = must(link.listener.accept(), "accept");
  // The client closes with these bytes unread, which resets the connection
  // rather than closing it in order.
  write_raw(server, "unread");
  std::thread peer([stream = std::move(link.client)]() mutable {
    write_raw(stream, ("\x00\x00\x00\x55"s + std::string(kBrainHelloBody)).substr(0, 40));
  });
  peer.join();
  expect_error(transport::read_hello(server, Role::Brain), IoErrorKind::UnexpectedEof,
               "failed to fill whole buffer");
}

TEST(Handshake, WritingToAClosedPeerIsBrokenPipe) {
  // With SIGPIPE at its default, a write that raised it would end the test
  // process here instead of returning an error.
  struct sigaction current {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
  ASSERT_EQ(current.sa_handler, SIG_DFL);

  Link link = open_link();
  std::thread([server = must(link.listener.accept(), "accept")]() mutable {
    IpcStream released = std::move(server);
  }).join();

  const std::string broken_pipe = IoError::os(EPIPE).text();
  expect_error(qor::codec::write_frame(link.client, qor::Envelope::make("x", nullptr)),
               IoErrorKind::BrokenPipe, broken_pipe);
  expect_error(transport::send_hello(link.client, Role::Brain), IoErrorKind::BrokenPipe,
               broken_pipe);
}

// ---- Names -------------------------------------------------------------------------

TEST(Names, NulInTheNameIsRefusedAndNothingIsCreated) {
  for (const bool at_start : {true, false}) {
    SCOPED_TRACE(at_start ? "NUL first" : "NUL after the name");
    const std::string base = unique_name();
    const std::string name = at_start ? "\0"s + base : base + "\0x"s;
    // The position counts the 9 units of the pipe path before the name.
    const std::string text = "invalid named pipe path: invalid nul value found at position " +
                             std::to_string(at_start ? 9 : 9 + base.size());

    expect_error(transport::bind(name), IoErrorKind::InvalidInput, text);
    // Had the name been cut at the NUL, something would now listen there.
    expect_error(transport::connect(at_start ? ""s : base), IoErrorKind::NotFound,
                 IoError::os(ECONNREFUSED).text());

    // With a listener on the part before the NUL, connect still refuses the
    // name rather than reaching that listener.
    const IpcListener listener = must(transport::bind(base), "bind " + base);
    expect_error(transport::connect(name), IoErrorKind::InvalidInput, text);
  }
}

TEST(Names, BindAndConnectPassThePlatformsErrorsOn) {
  const std::string name = unique_name();
  IpcListener first = must(transport::bind(name), "bind");
  expect_error(transport::bind(name), IoErrorKind::AddrInUse, IoError::os(EADDRINUSE).text());
  expect_error(transport::connect(unique_name()), IoErrorKind::NotFound,
               IoError::os(ECONNREFUSED).text());

  // The first listener goes on working.
  IpcStream client = must(transport::connect(name), "connect");
  ASSERT_TRUE(transport::send_hello(client, Role::Brain).has_value());
  IpcStream server = must(first.accept(), "accept");
  const auto hello = transport::read_hello(server, Role::Brain);
  ASSERT_TRUE(hello.has_value()) << hello.error().debug_text();
  EXPECT_EQ(*hello, Hello::make(Role::Brain));
}

// ---- Processes without their standard streams --------------------------------------
//
// These tests need a process that has closed some of 0, 1 and 2, which the
// test process itself must never do (the harness and the other tests write
// to them). Their other side runs in a child (child_process.hpp): this test
// binary started again on the same test, with kChildVar naming the socket.
// The child reports its progress lines, then "ok" or what went wrong; every
// wait for it is bounded by kChildPatience.

constexpr const char* kChildVar = "QOR_TRANSPORT_TEST_CHILD";
constexpr auto kChildPatience = std::chrono::seconds(10);

using qor::test::report;

template <class Body>
void run_as_child(Body body) {
  qor::test::run_as_child(kChildVar, body);
}

// Child: the current test run again in a child process on `socket_name`,
// with /dev/null as standard input.
struct Child : qor::test::ChildProcess {
  explicit Child(const std::string& socket_name)
      : ChildProcess(kChildVar, socket_name, kChildPatience) {}
};

// open_descriptors: the open descriptors below 256, found without opening
// one (a directory listing would itself take the lowest free number).
std::vector<int> open_descriptors() {
  std::vector<int> open;
  for (int fd = 0; fd < 256; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) open.push_back(fd);
  }
  return open;
}

std::string listed(const std::vector<int>& fds) {
  std::string out;
  for (const int fd : fds) out += (out.empty() ? "" : " ") + std::to_string(fd);
  return "[" + out + "]";
}

// open_standard_stream: which of 0, 1 and 2 is open, as a failure text, or
// "" when all three are closed.
std::string open_standard_stream(std::string_view after) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) {
      return "descriptor " + std::to_string(fd) + " is open after " + std::string(after);
    }
  }
  return "";
}

// The broker's side of a brain that has closed its stderr: the brain's own
// reader thread writes its "spawned" line to descriptor 2, which must not be
// the connection. The broker reads the hello, the brain's frame, and then
// nothing but the end of the stream.
TEST(StandardStreams, BrainWithoutStderrSendsTheBrokerOnlyItsFrames) {
  run_as_child([](const std::string& name) -> std::string {
    // 0 and 1 stay open, so 2 is the lowest free descriptor when the brain
    // connects.
    ::close(STDERR_FILENO);
    auto client = qor::BrainClient::connect_pump(name, 0, std::chrono::milliseconds(200));
    if (!client) return "connect_pump: " + client.error().debug_text();
    if (auto sent = client->send("brain-frame", "from the brain"); !sent) {
      return "send: " + sent.error().debug_text();
    }
    report("sent");
    // The answer comes through the reader thread, which writes its line
    // before its first read; once it is here, that line has been written.
    auto answer = client->read_envelope(std::chrono::steady_clock::now() + kChildPatience);
    if (!answer) return "reading the broker's answer: " + answer.error().debug_text();
    if (answer->kind != "broker-answer") return "unexpected answer of kind " + answer->kind;
    return "";
  });

  const std::string name = unique_name();
  IpcListener listener = must(transport::bind(name), "bind");
  Child brain(name);
  // Once the brain has sent, accept and the two reads find their bytes there
  // and cannot block.
  ASSERT_TRUE(brain.await("sent")) << "the brain did not send; it reported:\n" << brain.report();
  IpcStream broker = must(listener.accept(), "accept");
  const auto hello = transport::read_hello(broker, Role::Brain);
  ASSERT_TRUE(hello.has_value()) << hello.error().debug_text();
  EXPECT_EQ(*hello, Hello::make(Role::Brain));
  const auto frame = qor::codec::read_frame(broker);
  ASSERT_TRUE(frame.has_value()) << frame.error().debug_text();
  EXPECT_EQ(*frame, qor::Envelope::make("brain-frame", "from the brain"));

  const auto answered =
      qor::codec::write_frame(broker, qor::Envelope::make("broker-answer", nullptr));
  ASSERT_TRUE(answered.has_value()) << answered.error().debug_text();
  ASSERT_TRUE(brain.succeeded()) << "the brain reported:\n" << brain.report();
  // The brain has exited, so this read ends at once: with the end of the
  // stream, not with a stray line read as a frame.
  expect_error(qor::codec::read_frame(broker), IoErrorKind::UnexpectedEof,
               "failed to fill whole buffer");
}

TEST(StandardStreams, ListenerAcceptedAndConnectedSocketsAreAboveTwoAndCloseOnExec) {
  run_as_child([](const std::string& name) -> std::string {
    for (int fd = 0; fd <= 2; ++fd) ::close(fd);
    const std::vector<int> before = open_descriptors();
    auto listener = transport::bind(name);
    if (!listener) return "bind: " + listener.error().debug_text();
    auto client = transport::connect(name);
    if (!client) return "connect: " + client.error().debug_text();
    if (auto sent = transport::send_hello(*client, Role::Brain); !sent) {
      return "send_hello: " + sent.error().debug_text();
    }
    auto server = listener->accept();
    if (!server) return "accept: " + server.error().debug_text();
    if (auto hello = transport::read_hello(*server, Role::Brain); !hello) {
      return "read_hello: " + hello.error().debug_text();
    }

    if (auto open = open_standard_stream("bind, connect and accept"); !open.empty()) {
      return open;
    }
    std::vector<int> opened;
    const std::vector<int> after = open_descriptors();
    std::ranges::set_difference(after, before, std::back_inserter(opened));
    if (opened.size() != 3) {
      return "expected three new descriptors, found " + listed(opened) + " (before " +
             listed(before) + ")";
    }
    for (const int fd : opened) {
      if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) {
        return "descriptor " + std::to_string(fd) + " is not close-on-exec";
      }
    }
    return "";
  });

  Child child(unique_name());
  EXPECT_TRUE(child.succeeded()) << child.report();
}

// With 0..2 free and the open-file limit at 3, a new descriptor can only be
// one of the standard streams: every opening fails with fcntl's error and
// closes what it opened.
TEST(StandardStreams, OpeningFailsAndLeavesNothingOpenWhenNoDescriptorAboveTwoIsFree) {
  run_as_child([](const std::string& name) -> std::string {
    for (int fd = 0; fd <= 2; ++fd) ::close(fd);
    auto listener = transport::bind(name);
    if (!listener) return "bind: " + listener.error().debug_text();
    auto waiting = transport::connect(name);  // accepted (and refused) under the limit
    if (!waiting) return "connect: " + waiting.error().debug_text();
    if (auto sent = transport::send_hello(*waiting, Role::Brain); !sent) {
      return "send_hello: " + sent.error().debug_text();
    }

    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return "getrlimit: " + IoError::os(errno).text();
    const rlimit saved = limit;
    limit.rlim_cur = 3;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "setrlimit: " + IoError::os(errno).text();
    const std::vector<int> before = open_descriptors();
    std::string failure;
    const auto expect_einval = [&failure](std::string_view what, const auto& result) {
      if (!failure.empty()) return;
      if (result.has_value()) {
        failure = std::string(what) + " succeeded under the limit";
      } else if (result.error().os_code() != EINVAL) {
        failure = std::string(what) + ": " + result.error().debug_text() + ", expected " +
                  IoError::os(EINVAL).debug_text();
      }
    };
    expect_einval("accept", listener->accept());
    expect_einval("connect", transport::connect(name));
    expect_einval("bind", transport::bind(name + "-limited"));
    const std::vector<int> after = open_descriptors();
    ::setrlimit(RLIMIT_NOFILE, &saved);

    if (!failure.empty()) return failure;
    if (auto open = open_standard_stream("the failed openings"); !open.empty()) return open;
    if (after != before) {
      return "open descriptors went from " + listed(before) + " to " + listed(after);
    }
    return "";
  });

  Child child(unique_name());
  EXPECT_TRUE(child.succeeded()) << child.report();
}

}  // namespace
