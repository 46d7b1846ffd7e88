// BrainClient::next_event: dispatch by kind, the sequence rules of "output",
// "net-stream-data" and "net-presence-event", and the Base64 data.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "brain_broker.hpp"

namespace qor::test {
namespace {

// The largest u64 seq. Once it has been accepted no larger value exists, so the numbering cannot
// continue without overflowing.
constexpr std::uint64_t kMaxSeq = std::numeric_limits<std::uint64_t>::max();

// Decoded form of the default data_b64 "aGk=" used by the payload builders below. Expectations
// built with kHi rely on that default argument.
const Bytes kHi{'h', 'i'};  // "aGk="

// Builds the JSON text by concatenation, with b64 inserted unescaped. For example, output(3, 0)
// gives {"session_id":3,"seq":0,"data_b64":"aGk="}.
std::string output(std::uint64_t session_id, std::uint64_t seq, std::string_view b64 = "aGk=") {
  return R"({"session_id":)" + std::to_string(session_id) + R"(,"seq":)" + std::to_string(seq) +
         R"(,"data_b64":")" + std::string(b64) + R"("})";
}

// Same shape as output(), keyed by stream_id for "net-stream-data" payloads.
std::string stream_data(std::uint64_t stream_id, std::uint64_t seq, std::string_view b64 = "aGk=") {
  return R"({"stream_id":)" + std::to_string(stream_id) + R"(,"seq":)" + std::to_string(seq) +
         R"(,"data_b64":")" + std::string(b64) + R"("})";
}

// Only seq varies, so each payload decodes to NetPresence{{seq, "up", 1, "ab"}}.
std::string presence(std::uint64_t seq) {
  return R"({"seq":)" + std::to_string(seq) + R"(,"kind":"up","conn_id":1,"remote_id_hex":"ab"})";
}

// A numbered event that is skipped leaves no trace; what follows it does.
constexpr std::string_view kSentinel = R"({"message":"sentinel"})";

// The index check runs first so that a wrong kind shows as differing member indexes. The ASSERT
// returns early on an error result, so got-> is never reached without a value.
void expect_event(const Result<BrainEvent>& got, const BrainEvent& want) {
  ASSERT_TRUE(got.has_value()) << got.error().debug_text();
  EXPECT_EQ(got->index(), want.index());
  EXPECT_TRUE(got->variant() == want.variant());
}

// The sentinel is sent as an "error" envelope, so it decodes to the Error member carrying its
// message.
void expect_sentinel(const Result<BrainEvent>& got) {
  expect_event(got, BrainEvent::Error{"sentinel"});
}

// A fresh client takes seq 0 as the first "output" and then expects 1, so no earlier event is
// needed to start the numbering.
TEST(BrainEvents, FirstOutputWithSeqZeroIsAccepted) {
  BrainLink link;
  ASSERT_TRUE(link.open());
  link.broker.send("output", output(3, 0));
  expect_event(link.next(), BrainEvent::Output{kHi, 3, 0});
  EXPECT_EQ(Access::output_seq(link.client()), NextSeq(1));
}

// Seq 2 against an expected 0 fails as a gap, and the counter stays at 0. That is why the seq 0
// queued behind it is accepted next. A counter that jumped to 3 would treat that 0 as older and
// skip it.
TEST(BrainEvents, OutputGapKeepsTheCounterAndTheExpectedSeqIsAcceptedAfter) {
  BrainLink link;
  ASSERT_TRUE(link.open());
  link.broker.send("output", output(3, 2));
  link.broker.send("output", output(3, 0));
  expect_error(link.next(), IoErrorKind::InvalidData, "output gap: got seq 2 want 0");
  EXPECT_EQ(Access::output_seq(link.client()), NextSeq(0));
  expect_event(link.next(), BrainEvent::Output{kHi, 3, 0});
}

// Seq 4 is below the expected 5, so it is dropped inside the same call. That call goes on to
// return seq 5 rather than reporting the older event.
TEST(BrainEvents, OlderOutputIsSkippedAndTheCallReturnsTheNextAcceptableEvent) {
  BrainLink link;
  ASSERT_TRUE(link.open());
  Access::output_seq(link.client()) = NextSeq(5);
  link.broker.send("output", output(3, 4));
  link.broker.send("output", output(3, 5));
  expect_event(link.next(), BrainEvent::Output{kHi, 3, 5});
}

// The deadline is fixed when the call starts: a broker that keeps sending
// older events cannot stretch it.
TEST(BrainEvents, SkippedEventsDoNotLengthenTheWait) {
  BrainLink link;
  ASSERT_TRUE(link.open());
  Access::output_seq(link.client()) = NextSeq(5);
  constexpr auto kSendFor = 3s;
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  // Every event sent is seq 0 against an expected 5, so each one is older and skipped. Events keep
  // arriving for up to 3 s, well beyond the 100 ms deadline.
  std::thread broker([&] {
    const auto until = Clock::now() + kSendFor;
    while (!stop && Clock::now() < until) {
      link.broker.send("output", output(3, 0));
      ++sent;
      std::this_thread::sleep_for(5ms);
    }
    // A call that ignores its deadline is still waiting: end it with an
    // event, so that the test fails instead of hanging.
    if (!stop) link.broker.send("error", R"({"message":"broker stopped"})");
  });

  const auto start = Clock::now();
  auto event = link.client().next_event(start + 100ms);
  const auto elapsed = Clock::now() - start;
  // The count is read before stop is set, so it reflects only the events that arrived while
  // next_event was waiting.
  const int sent_meanwhile = sent;
  stop = true;
  broker.join();

  expect_error(event, IoErrorKind::TimedOut, kDeadlineElapsed);
  EXPECT_GE(elapsed, 100ms);
  // Under 1.5 s: a deadline restarted by each skipped event would keep waiting until the 3 s of
  // sending ran out.
  EXPECT_LT(elapsed, kSendFor / 2);
  EXPECT_GE(sent_meanwhile, 2) << "older events should have arrived during the wait";
  // Skipped events leave the counter where the test seeded it.
  EXPECT_EQ(Access::output_seq(link.client()), NextSeq(5));
}

// Bad Base64 in an accepted event fails the call, yet the numbering has
// moved on: the same event sent again is older.
TEST(BrainEvents, BadBase64FailsAndStillAdvancesTheNumbering) {
  struct Row {
    std::string_view kind;
    std::string bad;
    std::string next;
    BrainEvent want;
  };
  // "QQ" is two characters long, which gives "invalid length 2". For output the bad seq 0 is
  // accepted for numbering (counter to 1), its repeat is then older and skipped, and seq 1 is
  // returned. For stream 7 the bad 41 starts the stream, so the next call skips the repeat and
  // returns 42.
  const Row rows[] = {
      {"output", output(3, 0, "QQ"), output(3, 1), BrainEvent::Output{kHi, 3, 1}},
      {"net-stream-data", stream_data(7, 41, "QQ"), stream_data(7, 42),
       BrainEvent::NetStreamData{kHi, 7, 42}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind);
    BrainLink link;
    ASSERT_TRUE(link.open());
    link.broker.send(row.kind, row.bad);
    link.broker.send(row.kind, row.bad);
    link.broker.send(row.kind, row.next);

    auto failed = link.next();
    expect_error(failed, IoErrorKind::InvalidData, "invalid length 2");
    // The Base64 fault travels with the I/O error as its carried cause, and is checked by variant
    // alternative and value.
    ASSERT_NE(failed.error().carried(), nullptr);
    const auto* b64 = std::get_if<Base64Error>(failed.error().carried());
    ASSERT_NE(b64, nullptr);
    EXPECT_EQ(*b64, Base64Error(Base64Error::Fault::InvalidLength, 2));
    expect_event(link.next(), row.want);
  }
}

TEST(BrainEvents, StreamGapThenOlderSkippedThenExpectedAccepted) {
  BrainLink link;
  ASSERT_TRUE(link.open());
  // Seq 41 starts stream 7, so 42 is expected next. Seq 44 fails as a gap, the repeat 41 is older
  // and skipped, and 42 is then returned by that same call.
  for (std::uint64_t seq : {41, 44, 41, 42}) {
    link.broker.send("net-stream-data", stream_data(7, seq));
  }
  expect_event(link.next(), BrainEvent::NetStreamData{kHi, 7, 41});
  expect_error(link.next(), IoErrorKind::InvalidData, "stream 7 gap: got seq 44 want 42");
  expect_event(link.next(), BrainEvent::NetStreamData{kHi, 7, 42});
}

// Streams 7 and 9 keep separate counters, with 9 starting at 0 while 7 starts at 41. The eof with
// next_seq 43 is passed on as an event and keeps stream 7's entry, so the later seq 0 is older and
// skipped and 43 is accepted. That leaves 7 at 44 and 9 at 2.
TEST(BrainEvents, StreamsAreNumberedIndependentlyAndEofLeavesTheEntry) {
  BrainLink link;
  ASSERT_TRUE(link.open());
  link.broker.send("net-stream-data", stream_data(7, 41));
  link.broker.send("net-stream-data", stream_data(9, 0));
  link.broker.send("net-stream-data", stream_data(7, 42));
  link.broker.send("net-stream-data", stream_data(9, 1));
  link.broker.send("net-stream-eof", R"({"stream_id":7,"next_seq":43})");
  link.broker.send("net-stream-data", stream_data(7, 0));  // older under the kept numbering
  link.broker.send("net-stream-data", stream_data(7, 43));

  expect_event(link.next(), BrainEvent::NetStreamData{kHi, 7, 41});
  expect_event(link.next(), BrainEvent::NetStreamData{kHi, 9, 0});
  expect_event(link.next(), BrainEvent::NetStreamData{kHi, 7, 42});
  expect_event(link.next(), BrainEvent::NetStreamData{kHi, 9, 1});
  expect_event(link.next(), BrainEvent::NetStreamEof{{7, 43}});
  expect_event(link.next(), BrainEvent::NetStreamData{kHi, 7, 43});
  const auto& seqs = Access::stream_seqs(link.client());
  EXPECT_EQ(seqs.size(), 2u);
  EXPECT_EQ(seqs.at(7), NextSeq(44));
  EXPECT_EQ(seqs.at(9), NextSeq(2));
}

// Seq 100 starts the presence numbering. The next call skips the repeated 100 and then fails on
// 102, since it wants 101. The 101 sent after it is accepted.
TEST(BrainEvents, PresenceFirstAcceptedRepeatSkippedGapFails) {
  BrainLink link;
  ASSERT_TRUE(link.open());
  for (std::uint64_t seq : {100, 100, 102, 101}) {
    link.broker.send("net-presence-event", presence(seq));
  }
  expect_event(link.next(), BrainEvent::NetPresence{{100, "up", 1, "ab"}});
  expect_error(link.next(), IoErrorKind::InvalidData, "presence gap: got seq 102 want 101");
  expect_event(link.next(), BrainEvent::NetPresence{{101, "up", 1, "ab"}});
}

TEST(BrainEvents, KindsOutsideTheTableComeBackUnrecognizedAndUnchanged) {
  BrainLink link;
  ASSERT_TRUE(link.open());
  // A payload that "output" would accept, so a loose kind match would show.
  const std::string payload = output(3, 0);
  // Kinds that differ from "output" by case or a trailing space, and the empty kind, match no
  // entry. Each comes back as Unrecognized holding the same envelope as was sent, compared whole.
  for (std::string_view kind : {"hello", "Output", "whatever", "", "output "}) {
    SCOPED_TRACE("kind \"" + std::string(kind) + "\"");
    const Envelope sent = envelope(kind, payload, 7);
    link.broker.send(sent);
    expect_event(link.next(), BrainEvent::Unrecognized{sent});
  }
  // None of the near-miss kinds was counted as output.
  EXPECT_EQ(Access::output_seq(link.client()), NextSeq(0));
}

// One row per kind of the dispatch table, in the table's order, which is
// also the order of BrainEvent's members.
TEST(BrainEvents, EveryKindOfTheTableYieldsItsMember) {
  struct Row {
    std::string_view kind;
    std::string_view payload;
    BrainEvent want;
  };
  using Outcome = SubscribeOutcome;
  const Row rows[] = {
      // An empty data_b64 is empty data.
      {"output", R"({"session_id":3,"seq":0,"data_b64":""})", BrainEvent::Output{{}, 3, 0}},
      {"spawned", R"({"session_id":3,"pid":42})", BrainEvent::Spawned{{3, 42}}},
      {"exit", R"({"session_id":3,"code":-2})", BrainEvent::Exit{{3, -2}}},
      {"subscribed", R"({"session_id":3,"role":"busy_controlled","by":"ann"})",
       BrainEvent::Subscribed{{3, {Outcome::BusyControlled{"ann"}}}}},
      {"size", R"({"session_id":3,"rows":24,"cols":80})", BrainEvent::Size{{3, 24, 80}}},
      {"displaced", R"({"session_id":3,"by":"bob"})", BrainEvent::Displaced{{3, "bob"}}},
      {"viewer_evicted", R"({"session_id":3})", BrainEvent::ViewerEvicted{{3}}},
      {"applied", R"({"session_id":3,"op_id":4,"applied_now":true})",
       BrainEvent::Applied{{3, 4, true}}},
      {"net-status-reply", R"({"enabled":true,"addr":"127.0.0.1:9"})",
       BrainEvent::NetStatus{{true, std::nullopt, json::Value("127.0.0.1:9"), 0}}},
      {"net-dialed", R"({"conn_id":1,"remote_id_hex":"ab"})",
       BrainEvent::NetDialed{{1, "ab", std::nullopt, false, nullptr}}},
      {"net-stream-opened", R"({"stream_id":5,"conn_id":1,"op_id":7})",
       BrainEvent::NetStreamOpened{{5, 1, 7, false}}},
      {"net-sent", R"({"stream_id":5,"op_id":8})", BrainEvent::NetSent{{5, 8, false}}},
      {"net-streams-reply",
       R"({"streams":[{"stream_id":5,"conn_id":1,"remote_id_hex":"ab","next_seq":2}]})",
       BrainEvent::NetStreams{{{NetStreamInfo{5, 1, "ab", 2, false, false}}}}},
      {"sessions-reply", R"({"sessions":[{"session_id":3}]})",
       BrainEvent::Sessions{{{SessionInfo{3, "", 0, std::nullopt}}}}},
      {"pair-joined", R"({"ok":false,"class":"busy","retry_after_secs":30})",
       BrainEvent::PairJoined{{false, "busy", 30, ""}}},
      {"net-stream-data", R"({"stream_id":5,"seq":9,"data_b64":"AAE="})",
       BrainEvent::NetStreamData{{0, 1}, 5, 9}},
      {"net-stream-eof", R"({"stream_id":5,"next_seq":10})", BrainEvent::NetStreamEof{{5, 10}}},
      {"net-presence-event", R"({"seq":3,"kind":"up","conn_id":1,"remote_id_hex":"ab"})",
       BrainEvent::NetPresence{{3, "up", 1, "ab"}}},
      {"error", R"({"message":"no such session"})", BrainEvent::Error{"no such session"}},
  };
  // The static_assert ties this table to the variant. Adding a BrainEvent member without a row
  // here fails to compile.
  constexpr std::size_t kRows = sizeof rows / sizeof rows[0];
  static_assert(kRows + 1 == std::variant_size_v<brain_event::Variant>,
                "every member but Unrecognized has its row");

  BrainLink link;
  ASSERT_TRUE(link.open());
  for (std::size_t i = 0; i < kRows; ++i) {
    SCOPED_TRACE(rows[i].kind);
    link.broker.send(rows[i].kind, rows[i].payload);
    auto got = link.next();
    expect_event(got, rows[i].want);
    if (got) {
      // The event's index must equal its row position, which holds only while the rows stay in the
      // variant's member order. The net-stream-data row decodes "AAE=" to the bytes 0 and 1.
      EXPECT_EQ(got->index(), i);
    }
  }
}

// A payload that is not the kind's record fails with the decoder's text;
// no counter moves, and the next envelope is read normally.
TEST(BrainEvents, UndecodablePayloadFailsAndLeavesTheCountersUntouched) {
  struct Row {
    std::string_view kind;
    std::string_view payload;
    std::string_view text;
  };
  const Row rows[] = {
      {"output", "null", "invalid type: null, expected struct OutputEvent"},
      {"output", R"({"session_id":3,"data_b64":""})", "missing field `seq`"},
      {"spawned", "null", "invalid type: null, expected struct Spawned"},
      {"exit", "null", "invalid type: null, expected struct ExitEvent"},
      {"subscribed", "null", "invalid type: null, expected struct SubscribedReply"},
      {"size", "null", "invalid type: null, expected struct SizeEvent"},
      {"displaced", "null", "invalid type: null, expected struct DisplacedEvent"},
      {"viewer_evicted", "null", "invalid type: null, expected struct ViewerEvictedEvent"},
      {"applied", "null", "invalid type: null, expected struct AppliedEvent"},
      {"net-status-reply", "null", "invalid type: null, expected struct NetStatusReply"},
      {"net-dialed", "null", "invalid type: null, expected struct NetDialed"},
      {"net-stream-opened", "null", "invalid type: null, expected struct NetStreamOpened"},
      {"net-sent", "null", "invalid type: null, expected struct NetSent"},
      {"net-streams-reply", "null", "invalid type: null, expected struct NetStreamsReply"},
      {"sessions-reply", "null", "invalid type: null, expected struct SessionsReply"},
      {"pair-joined", "null", "invalid type: null, expected struct PairJoinReply"},
      {"net-stream-data", "null", "invalid type: null, expected struct NetStreamData"},
      {"net-stream-data", R"({"stream_id":7,"data_b64":""})", "missing field `seq`"},
      {"net-stream-eof", "null", "invalid type: null, expected struct NetStreamEof"},
      {"net-presence-event", "null", "invalid type: null, expected struct NetPresenceEvent"},
      {"error", "null", "invalid type: null, expected struct ErrorEvent"},
  };
  BrainLink link;
  ASSERT_TRUE(link.open());
  // The error text must match the decoder's wording exactly. It includes the rows that are valid
  // objects but lack `seq`, so no partly decoded record gets a chance to move a counter.
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.kind) + " " + std::string(row.payload));
    link.broker.send(row.kind, row.payload);
    auto failed = link.next();
    expect_error(failed, IoErrorKind::InvalidData, row.text);
    // Only a failed result has an error to inspect; its carried cause must be the JSON decoder's
    // error.
    if (!failed) {
      ASSERT_NE(failed.error().carried(), nullptr);
      EXPECT_TRUE(std::holds_alternative<json::Error>(*failed.error().carried()));
    }
  }
  // After every decode failure, the single output counter is still 0, neither map has gained an
  // entry and presence is still unset. So a payload that fails to decode never starts a numbering.
  EXPECT_EQ(Access::output_seq(link.client()), NextSeq(0));
  EXPECT_TRUE(Access::output_seqs(link.client()).empty());
  EXPECT_TRUE(Access::stream_seqs(link.client()).empty());
  EXPECT_FALSE(Access::presence_seq(link.client()).has_value());
}

TEST(BrainEvents, EnvelopeProtocolVersionIsNotLookedAt) {
  BrainLink link;
  ASSERT_TRUE(link.open());
  // The two envelopes differ in their third argument (7 and 0), yet both are dispatched by kind
  // alone.
  link.broker.send(envelope("output", output(3, 0), 7));
  link.broker.send(envelope("error", R"({"message":"late"})", 0));
  expect_event(link.next(), BrainEvent::Output{kHi, 3, 0});
  expect_event(link.next(), BrainEvent::Error{"late"});
}

// Once the largest seq has been accepted the numbering is finished: no
// wrap to 0, every later seq is older.
TEST(BrainEvents, LargestSeqIsAcceptedAndEndsTheNumbering) {
  struct Row {
    std::string_view kind;
    std::string (*payload)(std::uint64_t seq);
    BrainEvent want;
  };
  const Row rows[] = {
      {"output", [](std::uint64_t seq) { return output(3, seq); },
       BrainEvent::Output{kHi, 3, kMaxSeq}},
      {"net-stream-data", [](std::uint64_t seq) { return stream_data(7, seq); },
       BrainEvent::NetStreamData{kHi, 7, kMaxSeq}},
      {"net-presence-event", presence, BrainEvent::NetPresence{{kMaxSeq, "up", 1, "ab"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind);
    BrainLink link;
    ASSERT_TRUE(link.open());
    // For the output row, kMaxSeq is the expected seq, so it is accepted. For the stream and
    // presence rows, kMaxSeq starts the numbering as a first event.
    Access::output_seq(link.client()) = NextSeq(kMaxSeq);  // the first output must be 0
    // After kMaxSeq is accepted, its repeat is older, and 0 is older too instead of a wrap. The
    // next call therefore skips both and returns the sentinel.
    for (std::uint64_t seq : {kMaxSeq, kMaxSeq, std::uint64_t{0}}) {
      link.broker.send(row.kind, row.payload(seq));
    }
    link.broker.send("error", kSentinel);
    expect_event(link.next(), row.want);
    expect_sentinel(link.next());
  }
}

// The per-session form: no operation seeds it, so the test does.
TEST(BrainEvents, PerSessionOutputSkipsOlderAndAcceptsAheadWithoutGap) {
  BrainLink link;
  ASSERT_TRUE(link.open());
  // With an entry in the per-session map, output is numbered per session. Tracing the sends: (1,4)
  // is below 5 and skipped, and (1,9) is ahead and accepted without a gap, moving session 1 to 10.
  // Then (2,100) starts session 2, (1,9) repeats and is skipped, and (1,10) is accepted.
  Access::output_seqs(link.client()).emplace(1, NextSeq(5));
  for (auto [session, seq] :
       {std::pair<std::uint64_t, std::uint64_t>{1, 4}, {1, 9}, {2, 100}, {1, 9}, {1, 10}}) {
    link.broker.send("output", output(session, seq));
  }
  link.broker.send("error", kSentinel);

  expect_event(link.next(), BrainEvent::Output{kHi, 1, 9});
  expect_event(link.next(), BrainEvent::Output{kHi, 2, 100});
  expect_event(link.next(), BrainEvent::Output{kHi, 1, 10});
  expect_sentinel(link.next());
  const auto& seqs = Access::output_seqs(link.client());
  EXPECT_EQ(seqs.size(), 2u);
  EXPECT_EQ(seqs.at(1), NextSeq(11));
  EXPECT_EQ(seqs.at(2), NextSeq(101));
  // The single output counter never moved. With it at 0, the first event (1,4) would have been a
  // gap instead of a skip.
  EXPECT_EQ(Access::output_seq(link.client()), NextSeq(0));
}

}  // namespace
}  // namespace qor::test
