// BrainClient::net_stream_open: the request frame, and how the wait for its
// reply ends.
//
// Most broker answers are written before the call: they wait in the client's
// channel, and the call meets them after its write, as it would a reply.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <utility>

#include "brain_broker.hpp"

namespace qor::test {
namespace {

constexpr std::string_view kOpened = R"({"stream_id":5,"conn_id":1,"op_id":7,"applied_now":true})";
const NetStreamOpened kOpenedRecord{5, 1, 7, true};

// expect_request: the broker's next frame is one "net-stream-open" with
// `payload_text`, and nothing else came before the marker sent after it.
void expect_request(BrainLink& link, std::string_view payload_text) {
  auto request = link.broker.read_frame();
  ASSERT_TRUE(request.has_value()) << request.error().debug_text();
  EXPECT_EQ(request->protocol_version, PROTOCOL_VERSION);
  EXPECT_EQ(request->kind, "net-stream-open");
  EXPECT_EQ(json::to_string(request->payload), payload_text);

  ASSERT_TRUE(link.client().send("marker", nullptr).has_value());
  auto marker = link.broker.read_frame();
  ASSERT_TRUE(marker.has_value()) << marker.error().debug_text();
  EXPECT_EQ(marker->kind, "marker");
}

TEST(BrainOpen, RequestCarriesConnIdAndOpIdOnlyWhenGiven) {
  struct Row {
    std::optional<std::uint64_t> op_id;
    std::string_view payload;
  };
  const Row rows[] = {
      {std::nullopt, R"({"conn_id":1})"},
      {7, R"({"conn_id":1,"op_id":7})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    BrainLink link;
    ASSERT_TRUE(link.open(2s));
    link.broker.send("net-stream-opened", kOpened);
    auto opened = link.client().net_stream_open(1, row.op_id);
    ASSERT_TRUE(opened.has_value()) << opened.error().debug_text();
    expect_request(link, row.payload);
  }
}

// The reply is not matched to the request.
TEST(BrainOpen, FirstReplyIsTheAnswerWhateverItsIds) {
  BrainLink link;
  ASSERT_TRUE(link.open(2s));
  link.broker.send("net-stream-opened",
                   R"({"stream_id":9,"conn_id":5,"op_id":99,"applied_now":true})");
  link.broker.send("net-stream-opened", kOpened);
  auto opened = link.client().net_stream_open(1, 7);
  ASSERT_TRUE(opened.has_value()) << opened.error().debug_text();
  EXPECT_EQ(*opened, (NetStreamOpened{9, 5, 99, true}));
  auto second = link.next();
  ASSERT_TRUE(second.has_value()) << second.error().debug_text();
  const auto* left = std::get_if<BrainEvent::NetStreamOpened>(&second->variant());
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(left->record, kOpenedRecord);
}

// A silent broker: the wait ends at the deadline, taken after the write, and
// the reply that comes late reaches the next read.
TEST(BrainOpen, SilentBrokerTimesOutAndTheLateReplyReachesTheNextRead) {
  BrainLink link;
  ASSERT_TRUE(link.open(200ms));
  const auto start = Clock::now();
  auto call = std::async(std::launch::async, [&] {
    auto result = link.client().net_stream_open(1, std::nullopt);
    return std::pair(std::move(result), Clock::now() - start);
  });
  if (call.wait_for(kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "the call ignores its deadline";
    link.broker.close();  // ends the wait, so the test fails instead of hanging
  }
  auto [opened, elapsed] = call.get();
  expect_error(opened, IoErrorKind::TimedOut, kDeadlineElapsed);
  EXPECT_GE(elapsed, 200ms);
  expect_request(link, R"({"conn_id":1})");

  link.broker.send("net-stream-opened", kOpened);
  auto late = link.next();
  ASSERT_TRUE(late.has_value()) << late.error().debug_text();
  const auto* reply = std::get_if<BrainEvent::NetStreamOpened>(&late->variant());
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->record, kOpenedRecord);
}

TEST(BrainOpen, WithoutReadTimeoutWaitsUntilTheBrokerCloses) {
  BrainLink link;
  ASSERT_TRUE(link.open(std::nullopt));
  auto call = std::async(std::launch::async,
                         [&] { return link.client().net_stream_open(1, std::nullopt); });
  auto request = link.broker.read_frame();
  ASSERT_TRUE(request.has_value()) << request.error().debug_text();
  EXPECT_EQ(request->kind, "net-stream-open");
  EXPECT_EQ(call.wait_for(150ms), std::future_status::timeout) << "the call ended without reply";
  link.broker.close();
  expect_error(call.get(), IoErrorKind::UnexpectedEof, kEofInFrame);
}

TEST(BrainOpen, ErrorEventFailsTheRequestWithItsMessage) {
  BrainLink link;
  ASSERT_TRUE(link.open(2s));
  link.broker.send("error", R"({"message":"no such connection: 1"})");
  expect_error(link.client().net_stream_open(1, std::nullopt), IoErrorKind::Other,
               "no such connection: 1");
}

// An expected "output" is consumed on the way and its counter moves on.
TEST(BrainOpen, OutputWithExpectedSeqIsConsumedAndAdvancesTheCounter) {
  BrainLink link;
  ASSERT_TRUE(link.open(2s));
  link.broker.send("output", R"({"session_id":3,"seq":0,"data_b64":"aGk="})");
  link.broker.send("net-stream-opened", kOpened);
  auto opened = link.client().net_stream_open(1, 7);
  ASSERT_TRUE(opened.has_value()) << opened.error().debug_text();
  EXPECT_EQ(*opened, kOpenedRecord);

  link.broker.send("output", R"({"session_id":3,"seq":1,"data_b64":""})");
  auto next = link.next();
  ASSERT_TRUE(next.has_value()) << next.error().debug_text();
  const auto* out = std::get_if<BrainEvent::Output>(&next->variant());
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(*out, (BrainEvent::Output{{}, 3, 1}));
}

// A gap ends the request; the reply behind it stays for the next read.
TEST(BrainOpen, OutputGapEndsTheCallAndTheReplyIsLeftForTheNextRead) {
  BrainLink link;
  ASSERT_TRUE(link.open(2s));
  link.broker.send("output", R"({"session_id":3,"seq":3,"data_b64":""})");
  link.broker.send("net-stream-opened", kOpened);
  expect_error(link.client().net_stream_open(1, 7), IoErrorKind::InvalidData,
               "output gap: got seq 3 want 0");
  auto next = link.next();
  ASSERT_TRUE(next.has_value()) << next.error().debug_text();
  const auto* reply = std::get_if<BrainEvent::NetStreamOpened>(&next->variant());
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->record, kOpenedRecord);
}

TEST(BrainOpen, UnrecognizedAndUnrelatedEventsAreConsumedAndTheWaitGoesOn) {
  BrainLink link;
  ASSERT_TRUE(link.open(2s));
  link.broker.send("hello", R"({"protocol_version":1,"role":"broker"})");
  link.broker.send("whatever", R"({"conn_id":1})");
  link.broker.send("size", R"({"session_id":3,"rows":24,"cols":80})");
  link.broker.send("net-stream-opened", kOpened);
  auto opened = link.client().net_stream_open(1, 7);
  ASSERT_TRUE(opened.has_value()) << opened.error().debug_text();
  EXPECT_EQ(*opened, kOpenedRecord);
}

// The write fails on a connection the broker has closed: nothing is read,
// so the reader's end-of-stream failure is still queued.
TEST(BrainOpen, FailedWriteIsReturnedAndNothingIsRead) {
  BrainLink link;
  ASSERT_TRUE(link.open(2s));
  link.broker.close();
  expect_error(link.client().net_stream_open(1, std::nullopt), IoErrorKind::BrokenPipe,
               "Broken pipe (os error 32)");
  expect_error(link.client().read_envelope(std::nullopt), IoErrorKind::UnexpectedEof, kEofInFrame);
}

}  // namespace
}  // namespace qor::test
