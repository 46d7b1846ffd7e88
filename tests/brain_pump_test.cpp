// The brain client's connection and pump: connect_pump, the reader thread,
// read_envelope with and without deadline, send, and release.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "brain_broker.hpp"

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

}  // namespace
}  // namespace qor::test
