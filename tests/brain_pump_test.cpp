// The brain client's connection and pump: connect_pump, the reader thread
// (and a reader thread that cannot start), read_envelope with and without
// deadline, send, and release.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "brain_broker.hpp"
#include "child_process.hpp"

namespace qor::test {
namespace {

Envelope numbered(std::string_view kind, int n) {
  return envelope(kind, R"({"n":)" + std::to_string(n) + "}");
}

// read_queued: the next item through a deadline that has already passed,
// tried until the reader has put one into the channel. Every miss on the way
// is the TimedOut of an empty channel.
Result<Envelope> read_queued(BrainClient& client) {
  const auto give_up = Clock::now() + kPatience;
  for (;;) {
    auto item = client.read_envelope(past());
    if (item || item.error().kind() != IoErrorKind::TimedOut || Clock::now() >= give_up) {
      return item;
    }
    EXPECT_EQ(item.error().text(), kDeadlineElapsed);
    std::this_thread::sleep_for(2ms);
  }
}

TEST(BrainPump, ReadTimesOutNotBeforeItsDeadlineAndStaysUsable) {
  BrainLink link;
  ASSERT_TRUE(link.open(100ms));
  const auto start = Clock::now();
  const auto deadline = link.client().read_deadline();
  ASSERT_TRUE(deadline.has_value());
  EXPECT_GE(*deadline - start, 100ms);

  auto item = link.client().read_envelope(deadline);
  const auto end = Clock::now();
  expect_error(item, IoErrorKind::TimedOut, kDeadlineElapsed);
  EXPECT_GE(end, *deadline);

  // A frame that arrives later is returned by a later call.
  link.broker.send(numbered("late", 1));
  auto late = link.client().read_envelope(std::nullopt);
  ASSERT_TRUE(late.has_value()) << late.error().debug_text();
  EXPECT_EQ(*late, numbered("late", 1));
}

TEST(BrainPump, NoReadTimeoutGivesNoDeadline) {
  BrainLink link;
  ASSERT_TRUE(link.open(std::nullopt));
  EXPECT_FALSE(link.client().read_deadline().has_value());
}

// A passed deadline takes what is queued, times out at once on an empty
// channel, and reports the ended reader once it has gone.
TEST(BrainPump, PassedDeadline) {
  BrainLink link;
  ASSERT_TRUE(link.open());
  link.broker.send(numbered("first", 1));
  link.broker.send(numbered("second", 2));
  auto first = link.client().read_envelope(std::nullopt);
  ASSERT_TRUE(first.has_value()) << first.error().debug_text();
  EXPECT_EQ(*first, numbered("first", 1));
  std::this_thread::sleep_for(20ms);  // the second frame follows the first into the channel
  auto second = read_queued(link.client());
  ASSERT_TRUE(second.has_value()) << second.error().debug_text();
  EXPECT_EQ(*second, numbered("second", 2));

  const auto start = Clock::now();
  expect_error(link.client().read_envelope(past()), IoErrorKind::TimedOut, kDeadlineElapsed);
  EXPECT_LT(Clock::now() - start, 1s);

  link.broker.close();
  expect_error(link.client().read_envelope(std::nullopt), IoErrorKind::UnexpectedEof, kEofInFrame);
  expect_error(link.client().read_envelope(std::nullopt), IoErrorKind::UnexpectedEof, kReaderEnded);
  expect_error(link.client().read_envelope(past()), IoErrorKind::UnexpectedEof, kReaderEnded);
}

TEST(BrainPump, FramesSentBeforeTheClientReadsComeInOrder) {
  const std::optional<std::chrono::seconds> deadlines[] = {std::nullopt, 5s};
  for (const auto& ahead : deadlines) {
    SCOPED_TRACE(ahead ? "with deadline" : "without deadline");
    BrainLink link;
    ASSERT_TRUE(link.open());
    for (int n = 1; n <= 3; ++n) link.broker.send(numbered("frame", n));
    for (int n = 1; n <= 3; ++n) {
      auto item = link.client().read_envelope(ahead ? std::optional<Deadline>(Clock::now() + *ahead)
                                                    : std::nullopt);
      ASSERT_TRUE(item.has_value()) << item.error().debug_text();
      EXPECT_EQ(*item, numbered("frame", n));
    }
  }
}

TEST(BrainPump, BrokerClosingBetweenFramesFailsOnceThenReaderEnded) {
  StderrCapture err;
  BrainLink link;
  ASSERT_TRUE(link.open());
  link.broker.send(numbered("only", 1));
  link.broker.close();

  auto only = link.client().read_envelope(std::nullopt);
  ASSERT_TRUE(only.has_value()) << only.error().debug_text();
  EXPECT_EQ(*only, numbered("only", 1));
  expect_error(link.client().read_envelope(std::nullopt), IoErrorKind::UnexpectedEof, kEofInFrame);
  EXPECT_TRUE(err.await(kExitedLine, 1));
  EXPECT_EQ(err.text(), std::string(kSpawnedLine) + std::string(kExitedLine));

  for (int round = 0; round < 2; ++round) {
    expect_error(link.client().read_envelope(std::nullopt), IoErrorKind::UnexpectedEof,
                 kReaderEnded);
    expect_error(link.client().read_envelope(past()), IoErrorKind::UnexpectedEof, kReaderEnded);
    expect_error(link.client().read_envelope(Clock::now() + 1h), IoErrorKind::UnexpectedEof,
                 kReaderEnded);
  }
}

TEST(BrainPump, OversizedPrefixEndsTheReaderAfterTheFramesBeforeIt) {
  BrainLink link;
  ASSERT_TRUE(link.open());
  link.broker.send(numbered("good", 1));
  // 16777217 = 0x01000001, one byte over the limit; a valid frame follows
  // that the reader must never reach.
  link.broker.send_raw(std::string("\x01\x00\x00\x01", 4) + "{}");
  link.broker.send(numbered("unreached", 2));

  auto good = link.client().read_envelope(std::nullopt);
  ASSERT_TRUE(good.has_value()) << good.error().debug_text();
  EXPECT_EQ(*good, numbered("good", 1));
  expect_error(link.client().read_envelope(std::nullopt), IoErrorKind::InvalidData,
               "frame too large: 16777217 bytes");
  expect_error(link.client().read_envelope(std::nullopt), IoErrorKind::UnexpectedEof, kReaderEnded);
}

TEST(BrainPump, ConnectToUnboundNameFailsAtOnceAndStartsNothing) {
  StderrCapture err;
  const auto threads = task_count_before_threads();
  const auto start = Clock::now();
  auto client = BrainClient::connect_pump(unique_socket_name(), 0, 200ms);
  EXPECT_LT(Clock::now() - start, 1s);
  expect_error(client, IoErrorKind::NotFound, "Connection refused (os error 111)");
  EXPECT_EQ(client.error().os_code(), ECONNREFUSED);
  EXPECT_EQ(task_count(), threads);
  err.collect(100ms);
  EXPECT_EQ(err.text(), "");
}

// The hello is written before connect_pump returns and before the broker
// accepts; the next frame the broker sees is the client's own first send.
TEST(BrainPump, HelloIsTheFirstAndOnlyFrameBeforeConnectReturns) {
  BrainLink link;
  ASSERT_TRUE(link.connect(std::nullopt));
  ASSERT_TRUE(link.broker.accept_raw());
  auto hello = link.broker.read_frame();
  ASSERT_TRUE(hello.has_value()) << hello.error().debug_text();
  EXPECT_EQ(*hello, envelope("hello", R"({"protocol_version":1,"role":"brain"})"));

  ASSERT_TRUE(link.client().send("marker", json_value(R"({"n":1})")).has_value());
  auto marker = link.broker.read_frame();
  ASSERT_TRUE(marker.has_value()) << marker.error().debug_text();
  EXPECT_EQ(*marker, numbered("marker", 1));
}

TEST(BrainPump, SendCompletesWhileTheReaderIsBlockedInItsRead) {
  constexpr auto kSendBound = 10s;
  StderrCapture err;
  // On the heap, so that a send that never returns can be left the client
  // it is still using (see below).
  auto link = std::make_unique<BrainLink>();
  ASSERT_TRUE(link->open());
  ASSERT_TRUE(err.await(kSpawnedLine, 1));
  std::this_thread::sleep_for(20ms);  // the reader is now in its read of a silent broker

  // The send runs on a thread of its own, so that a send that waits for the
  // reader fails the test instead of hanging it. The thread owns everything
  // it touches but the client.
  std::promise<Result<void>> outcome;
  auto sent_future = outcome.get_future();
  std::thread sender([&client = link->client(), outcome = std::move(outcome),
                      payload = json_value(R"({"x":[1,"two"]})")]() mutable {
    outcome.set_value(client.send("net-status", std::move(payload)));
  });
  if (sent_future.wait_for(kSendBound) != std::future_status::ready) {
    // The broker's close ends the reader's read, and with it whatever the
    // send may be waiting for.
    link->broker.close();
    if (sent_future.wait_for(kPatience) == std::future_status::ready) {
      sender.join();
      FAIL() << "send did not complete within " << kSendBound.count()
             << " s while the reader was blocked in its read; it did once the broker closed";
    }
    sender.detach();
    (void)link.release();  // never released: the stuck send still uses the client
    FAIL() << "send did not complete within " << kSendBound.count()
           << " s while the reader was blocked in its read, nor once the broker closed";
  }
  sender.join();
  auto sent = sent_future.get();
  ASSERT_TRUE(sent.has_value()) << sent.error().debug_text();
  auto frame = link->broker.read_frame();
  ASSERT_TRUE(frame.has_value()) << frame.error().debug_text();
  EXPECT_EQ(*frame, envelope("net-status", R"({"x":[1,"two"]})"));
}

TEST(BrainPump, ReleasedClientLeavesReaderBlockedUntilBrokerCloses) {
  StderrCapture err;
  BrainLink link;
  ASSERT_TRUE(link.open());
  ASSERT_TRUE(err.await(kSpawnedLine, 1));
  const auto with_reader = task_count();

  link.release_client();
  err.collect(100ms);
  EXPECT_EQ(err.text(), kSpawnedLine);
  EXPECT_EQ(task_count(), with_reader);

  link.broker.close();
  EXPECT_TRUE(err.await(kExitedLine, 1));
  EXPECT_TRUE(await_task_count(with_reader - 1, kPatience));
  err.collect(50ms);
  EXPECT_EQ(err.text(), std::string(kSpawnedLine) + std::string(kExitedLine));
}

// Assigning a client over another releases the connection it held as
// destroying it would (its reader ends once that broker closes), and the
// client then reads and writes the connection it was given.
TEST(BrainPump, MoveAssignmentReleasesTheOldConnection) {
  StderrCapture err;
  BrainLink first;
  ASSERT_TRUE(first.open());
  BrainLink second;
  ASSERT_TRUE(second.open());
  ASSERT_TRUE(err.await(kSpawnedLine, 2));
  const auto with_readers = task_count();

  first.client() = std::move(second.client());
  first.broker.close();  // the old connection's reader ends
  EXPECT_TRUE(err.await(kExitedLine, 1));
  EXPECT_TRUE(await_task_count(with_readers - 1, kPatience));

  second.broker.send("error", R"({"message":"to the new owner"})");
  auto event = first.next();
  ASSERT_TRUE(event.has_value()) << event.error().debug_text();
  EXPECT_TRUE(std::holds_alternative<BrainEvent::Error>(event->variant()));
  ASSERT_TRUE(first.client().send("net-stream-open", json::Value()).has_value());
  auto sent = second.broker.read_frame();
  ASSERT_TRUE(sent.has_value()) << sent.error().debug_text();
  EXPECT_EQ(sent->kind, "net-stream-open");
}

TEST(BrainPump, EachReaderWritesEachLineOnce) {
  StderrCapture err;
  BrainLink a;
  ASSERT_TRUE(a.open());
  ASSERT_TRUE(err.await(kSpawnedLine, 1));
  BrainLink b;
  ASSERT_TRUE(b.open());
  ASSERT_TRUE(err.await(kSpawnedLine, 2));
  a.broker.close();
  ASSERT_TRUE(err.await(kExitedLine, 1));
  b.broker.close();
  ASSERT_TRUE(err.await(kExitedLine, 2));
  err.collect(50ms);
  const std::string spawned(kSpawnedLine), exited(kExitedLine);
  EXPECT_EQ(err.text(), spawned + spawned + exited + exited);
}

// ---- A reader thread that cannot start ----------------------------------------------
//
// Under an address-space limit with room to connect but none for the reader
// thread's stack, connect_pump has connected and sent the hello when the
// thread fails to start: the calling thread stops with a ThreadStop, the
// connection is closed, and the broker reads the hello and then the end of
// the stream. ASan and TSan reserve terabytes of address space, so no such
// limit can be set under them: there the test is skipped and its helpers
// are not compiled.
//
// The limit is set in a child (child_process.hpp), so that it binds nothing
// else: this test binary started again (by its own path, so under valgrind it
// is this binary, run natively) on this test, with kStackChildVar naming the
// broker's socket. The child has started no thread before, so glibc has no
// stack of an ended one to reuse. It reports the stop, then waits, its
// connection closed, until the broker has read the end of the stream and the
// parent releases it through its standard input; so the end the broker reads
// is the library's doing, not the child's exit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QOR_TEST_ADDRESS_SPACE_RESERVED 1
#else

constexpr const char* kStackChildVar = "QOR_BRAIN_PUMP_TEST_STACK_CHILD";
constexpr std::string_view kStoppedPrefix = "stopped: ";
// The reader's stack, set as the default so that RLIMIT_STACK does not
// decide it, and the room left under the limit: plenty to connect, not
// enough for the stack.
constexpr std::size_t kReaderStack = std::size_t{8} << 20;
constexpr std::size_t kHeadroom = std::size_t{4} << 20;

// vm_size: this process's VmSize in bytes, 0 when it cannot be read. Reads
// into a buffer on the stack, so that reading changes no mapping.
std::size_t vm_size() {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[4096];
  std::size_t got = 0;
  for (ssize_t n = 0; got < sizeof buf - 1; got += static_cast<std::size_t>(n)) {
    n = ::read(fd, buf + got, sizeof buf - 1 - got);
    if (n <= 0) break;
  }
  ::close(fd);
  buf[got] = '\0';
  const char* field = std::strstr(buf, "\nVmSize:");
  if (field == nullptr) return 0;
  return std::strtoull(field + std::strlen("\nVmSize:"), nullptr, 10) * 1024;
}

// connect_without_room_for_the_reader: the child's side. Reports the stop's
// message after kStoppedPrefix, then waits for the parent; "" when all went
// as expected, else what went wrong.
std::string connect_without_room_for_the_reader(const std::string& name) {
  pthread_attr_t attr;
  if (::pthread_getattr_default_np(&attr) != 0 ||
      ::pthread_attr_setstacksize(&attr, kReaderStack) != 0 ||
      ::pthread_setattr_default_np(&attr) != 0) {
    return "could not set the default thread stack size";
  }
  ::pthread_attr_destroy(&attr);
  rlimit saved{};
  if (::getrlimit(RLIMIT_AS, &saved) != 0) return "getrlimit: " + IoError::os(errno).text();

  std::optional<Result<BrainClient>> returned;
  std::string stopped;
  const std::size_t size = vm_size();
  if (size == 0) return "no VmSize in /proc/self/status";
  rlimit limited = saved;
  limited.rlim_cur = size + kHeadroom;
  if (::setrlimit(RLIMIT_AS, &limited) != 0) return "setrlimit: " + IoError::os(errno).text();
  try {
    returned.emplace(BrainClient::connect_pump(name, 0, std::nullopt));
  } catch (const ThreadStop& stop) {
    stopped = stop.what();
  }
  ::setrlimit(RLIMIT_AS, &saved);

  if (returned) {
    return *returned ? "connect_pump returned a client under the limit"
                     : "connect_pump: " + returned->error().debug_text();
  }
  report(std::string(kStoppedPrefix) + stopped);
  pollfd released{STDIN_FILENO, POLLIN, 0};
  char byte = 0;
  if (::poll(&released, 1, static_cast<int>(kPatience / 1ms)) != 1 ||
      ::read(STDIN_FILENO, &byte, 1) != 1) {
    return "the broker did not read the end of the stream while this process lived";
  }
  return "";
}

#endif  // neither ASan nor TSan

TEST(BrainPump, ReaderThreadWithoutRoomForItsStackStopsTheCallerAfterTheHello) {
#ifdef QOR_TEST_ADDRESS_SPACE_RESERVED
  GTEST_SKIP() << "RLIMIT_AS cannot be set under ASan or TSan, which reserve terabytes of "
                  "address space";
#else
  run_as_child(kStackChildVar, connect_without_room_for_the_reader);

  Broker broker;
  ChildProcess child(kStackChildVar, broker.name(), kPatience, ChildProcess::Input::Release);
  const auto stopped = child.line_after(kStoppedPrefix);
  ASSERT_TRUE(stopped.has_value()) << "the child did not stop; it reported:\n" << child.report();
  EXPECT_EQ(*stopped, "spawn pump-ipc-reader thread: " + std::generic_category().message(EAGAIN));

  ASSERT_TRUE(broker.accept_raw());
  auto hello = broker.read_frame();
  ASSERT_TRUE(hello.has_value()) << hello.error().debug_text();
  EXPECT_EQ(*hello, envelope("hello", R"({"protocol_version":1,"role":"brain"})"));
  expect_error(broker.read_frame(), IoErrorKind::UnexpectedEof, kEofInFrame);
  EXPECT_TRUE(child.succeeded()) << "the child reported:\n" << child.report();
#endif
}

}  // namespace
}  // namespace qor::test
