// Fault injection over a real socket: a scripted broker thread feeds a
// pump-mode BrainClient whole frames cut into pieces at random byte
// boundaries (down to one byte per write), with random pauses, and then ends
// the connection in one of the ways a broker can fail. The client must
// receive every whole frame in order, then exactly the one failure that the
// ending calls for, then "brain IPC reader thread ended (conn closed)" on
// every later read, and no read may run into its deadline.
//
// Each scenario draws its frames, its cut points and its pauses from its own
// fixed seed, which the trace of any failure names, so a failure replays
// with the same bytes in the same pieces.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "qor/brain.hpp"
#include "qor/json/record.hpp"
#include "qor/transport.hpp"
#include "test_support.hpp"
#include "wire_bytes.hpp"

namespace {

using namespace std::chrono_literals;
using qor::BrainClient;
using qor::BrainEvent;
using qor::Envelope;
using qor::IoErrorKind;
using qor::IpcListener;
using qor::IpcStream;
using Rng = std::mt19937;

constexpr int kScenarios = 240;
constexpr std::uint32_t kFirstSeed = 0xFA017000;
// Generous: a read that runs into it has lost or stuck a frame.
constexpr auto kReadTimeout = 5s;
constexpr std::string_view kReaderEnded = "brain IPC reader thread ended (conn closed)";
constexpr std::string_view kEofText = "failed to fill whole buffer";

std::string unique_name() { return qor::test::unique_name("qor-brain-fault"); }

std::uint64_t uniform(Rng& rng, std::uint64_t lo, std::uint64_t hi) {
  return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
}
bool chance(Rng& rng, double p) { return std::bernoulli_distribution(p)(rng); }

// Standard padded Base64, written independently of the decoder under test.
std::string encode_b64(const qor::Bytes& bytes) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (n > 1) group |= std::uint32_t{bytes[i + 1]} << 8;
    if (n > 2) group |= bytes[i + 2];
    for (std::size_t k = 0; k < 4; ++k) {
      out.push_back(k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=');
    }
  }
  return out;
}

std::string body_of(const Envelope& envelope) {
  std::string body;
  const auto encoded = qor::json::to_text(envelope, body);
  EXPECT_TRUE(encoded.has_value()) << encoded.error().text();
  return body;
}

template <class Record>
qor::json::Value value_of(const Record& record) {
  auto value = qor::json::to_value(record);
  EXPECT_TRUE(value.has_value()) << value.error().text();
  return value ? std::move(*value) : qor::json::Value();
}

// ---- The frames a broker sends --------------------------------------------------

qor::Bytes random_bytes(Rng& rng, std::size_t n) {
  qor::Bytes bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(uniform(rng, 0, 255));
  return bytes;
}

std::string random_text(Rng& rng) {
  // Quotes, backslashes, control characters and multi-byte characters all
  // go through the writer's escaping and the reader's unescaping.
  static constexpr std::array<std::string_view, 10> kPieces = {
      "a", "Z9", " ", "\"", "\\", "\n", "\x01", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  std::string text;
  for (auto n = uniform(rng, 0, 12); n > 0; --n)
    text += kPieces[uniform(rng, 0, kPieces.size() - 1)];
  return text;
}

qor::json::Value random_value(Rng& rng, int depth) {
  switch (uniform(rng, 0, depth > 2 ? 4 : 6)) {
    case 0:
      return nullptr;
    case 1:
      return chance(rng, 0.5);
    case 2:
      return uniform(rng, 0, UINT64_MAX);
    case 3:
      return -static_cast<std::int64_t>(uniform(rng, 1, INT64_MAX));
    case 4:
      return random_text(rng);
    case 5: {
      qor::json::Array array;
      for (auto n = uniform(rng, 0, 4); n > 0; --n) array.push_back(random_value(rng, depth + 1));
      return array;
    }
    default: {
      // Distinct keys: the reader merges a repeated key, so only distinct
      // keys come back member for member.
      qor::json::Object object;
      for (auto n = uniform(rng, 0, 4); n > 0; --n) {
        object.push_back({"k" + std::to_string(object.size()), random_value(rng, depth + 1)});
      }
      return object;
    }
  }
}

// One whole frame: what goes on the wire, the envelope read_envelope must
// return, and the event next_event must make of it.
struct SentFrame {
  Envelope envelope;
  BrainEvent event;
};

// The numbered streams of one connection: "output" counts from 0 (the
// client's single output counter), each "net-stream-data" stream from
// wherever its first event starts.
struct Numbering {
  std::uint64_t next_output = 0;
  std::array<std::optional<std::uint64_t>, 3> next_stream;
};

SentFrame random_frame(Rng& rng, Numbering& numbering, std::size_t max_data) {
  std::size_t data_len = uniform(rng, 0, std::min<std::size_t>(max_data, 200));
  if (max_data > 200 && chance(rng, 0.05)) data_len = uniform(rng, 200, max_data);
  switch (uniform(rng, 0, 2)) {
    case 0: {
      qor::OutputEvent output{uniform(rng, 0, 3), numbering.next_output++, ""};
      auto data = random_bytes(rng, data_len);
      output.data_b64 = encode_b64(data);
      return {Envelope::make("output", value_of(output)),
              BrainEvent::Output{std::move(data), output.session_id, output.seq}};
    }
    case 1: {
      const std::size_t slot = uniform(rng, 0, numbering.next_stream.size() - 1);
      auto& next = numbering.next_stream[slot];
      if (!next) next = chance(rng, 0.5) ? uniform(rng, 0, 1000) : uniform(rng, 0, UINT64_MAX / 2);
      qor::NetStreamData chunk{slot + 1, (*next)++, ""};
      auto data = random_bytes(rng, data_len);
      chunk.data_b64 = encode_b64(data);
      return {Envelope::make("net-stream-data", value_of(chunk)),
              BrainEvent::NetStreamData{std::move(data), chunk.stream_id, chunk.seq}};
    }
    default: {
      // Kinds outside the dispatch table, near misses included.
      static constexpr std::array<std::string_view, 6> kKinds = {
          "hello", "Output", "net-stream-data ", "", "x-broker-extension", "k\xC3\xA9y"};
      Envelope envelope =
          Envelope::make(kKinds[uniform(rng, 0, kKinds.size() - 1)], random_value(rng, 0));
      envelope.protocol_version = static_cast<std::uint32_t>(uniform(rng, 0, 3));
      return {envelope, BrainEvent::Unrecognized{envelope}};
    }
  }
}

// ---- How the broker ends ----------------------------------------------------------

enum class Ending : std::uint8_t {
  CleanClose,       // close right after a whole frame
  TruncatedPrefix,  // close after 1 to 3 bytes of a prefix
  TruncatedBody,    // close after the prefix and part of the body
  Reset,            // close with the client's bytes unread: the client sees a reset
  Oversized,        // a prefix above MAX_FRAME_LEN
  BadBody,          // a whole frame whose body is not an Envelope
};
constexpr std::array kEndings = {Ending::CleanClose, Ending::TruncatedPrefix, Ending::TruncatedBody,
                                 Ending::Reset,      Ending::Oversized,       Ending::BadBody};

std::string_view ending_name(Ending ending) {
  switch (ending) {
    case Ending::CleanClose:
      return "clean close";
    case Ending::TruncatedPrefix:
      return "truncated prefix";
    case Ending::TruncatedBody:
      return "truncated body";
    case Ending::Reset:
      return "reset";
    case Ending::Oversized:
      return "oversized prefix";
    case Ending::BadBody:
      return "bad body";
  }
  return "?";
}

// Bodies that are whole frames but no Envelope, with the decoder's exact text.
struct BadBody {
  std::string_view body;
  std::string_view text;
};
constexpr BadBody kBadBodies[] = {
    {"", "EOF while parsing a value at line 1 column 0"},
    {std::string_view("\0", 1), "expected value at line 1 column 1"},
    {"5", "invalid type: integer `5`, expected struct Envelope at line 1 column 1"},
    {R"({"protocol_version":1})", "missing field `kind` at line 1 column 22"},
    {R"({"protocol_version":1,"kind":"x"}x)", "trailing characters at line 1 column 34"},
    {R"({"protocol_version":1,"kind":"x","payload":[1,2})",
     "expected `,` or `]` at line 1 column 48"},
    {R"({"protocol_version":-1,"kind":"x"})",
     "invalid value: integer `-1`, expected u32 at line 1 column 22"},
    {R"({"protocol_version":1,"kind":7})",
     "invalid type: integer `7`, expected a string at line 1 column 30"},
    {"{\"protocol_version\":1,\"kind\":\"\xFF\"}",
     "invalid unicode code point at line 1 column 31"},
    {R"({"kind":"x","kind":"y","protocol_version":1})",
     "duplicate field `kind` at line 1 column 19"},
};

// The bytes that cut the stream short in the middle of a frame: 1 to 3
// bytes of a prefix, or the prefix and less than the whole body.
std::string truncated_frame(Rng& rng, Numbering numbering, bool in_prefix) {
  const std::string whole = wire::frame(body_of(random_frame(rng, numbering, 64).envelope));
  const std::size_t keep = in_prefix ? uniform(rng, 1, 3) : uniform(rng, 4, whole.size() - 1);
  return whole.substr(0, keep);
}

// ---- A scenario -------------------------------------------------------------------

enum class Split : std::uint8_t { Bytewise, SmallChunks, RandomCuts, Whole };

struct Scenario {
  std::uint32_t seed = 0;
  Ending ending = Ending::CleanClose;
  Split split = Split::Whole;
  bool via_next_event = false;

  std::vector<SentFrame> frames;  // delivered, in this order
  std::string wire;               // everything the broker writes
  std::size_t read_end = 0;       // where the reader stops: wire[read_end..] stays unread
  std::vector<std::size_t> pieces;
  std::vector<std::chrono::microseconds> pauses;  // after each piece
  std::string unread;  // the client sends it and the broker never reads it
  IoErrorKind failure_kind = IoErrorKind::UnexpectedEof;
  std::string failure_text;
};

Scenario make_scenario(int index) {
  Scenario s;
  s.seed = kFirstSeed + static_cast<std::uint32_t>(index);
  s.ending = kEndings[index % kEndings.size()];
  s.split = static_cast<Split>((index / kEndings.size()) % 4);
  s.via_next_event = (index / (kEndings.size() * 4)) % 2 == 1;
  Rng rng(s.seed);

  // One byte per write costs a system call and a wake-up per byte: keep
  // those scenarios short.
  const bool bytewise = s.split == Split::Bytewise;
  const std::size_t count = uniform(rng, 0, bytewise ? 6 : 14);
  const std::size_t max_data = bytewise ? 48 : 96 * 1024;
  Numbering numbering;
  for (std::size_t i = 0; i < count; ++i) {
    s.frames.push_back(random_frame(rng, numbering, max_data));
    s.wire += wire::frame(body_of(s.frames.back().envelope));
  }

  s.failure_text = std::string(kEofText);
  switch (s.ending) {
    case Ending::CleanClose:
      break;
    case Ending::TruncatedPrefix:
      s.wire += truncated_frame(rng, numbering, true);
      break;
    case Ending::TruncatedBody:
      s.wire += truncated_frame(rng, numbering, false);
      break;
    case Ending::Reset:
      if (chance(rng, 0.5)) s.wire += truncated_frame(rng, numbering, chance(rng, 0.5));
      s.unread = std::string(uniform(rng, 1, 4096), 'u');
      break;
    case Ending::Oversized: {
      const std::uint32_t lengths[] = {
          static_cast<std::uint32_t>(qor::MAX_FRAME_LEN + 1), UINT32_MAX,
          static_cast<std::uint32_t>(uniform(rng, qor::MAX_FRAME_LEN + 1, UINT32_MAX))};
      const std::uint32_t length = lengths[uniform(rng, 0, 2)];
      // Bytes after the refused prefix are never read.
      s.wire += wire::prefix(length);
      s.read_end = s.wire.size();
      s.wire += std::string(uniform(rng, 0, 64), '{');
      s.failure_kind = IoErrorKind::InvalidData;
      s.failure_text = "frame too large: " + std::to_string(length) + " bytes";
      break;
    }
    case Ending::BadBody: {
      const BadBody& bad = kBadBodies[uniform(rng, 0, std::size(kBadBodies) - 1)];
      // A valid frame follows; the reader must not go on to deliver it.
      s.wire += wire::frame(bad.body);
      s.read_end = s.wire.size();
      s.wire += wire::frame(body_of(random_frame(rng, numbering, 16).envelope));
      s.failure_kind = IoErrorKind::InvalidData;
      s.failure_text = std::string(bad.text);
      break;
    }
  }

  if (s.read_end == 0) s.read_end = s.wire.size();
  // Bytes nobody reads hold the broker's socket memory for good, and every
  // write is a buffer of its own, about a kilobyte even for one byte. A
  // writer that had to wait for room is woken only once that memory falls
  // to a quarter of its budget, so a tail of unread one-byte writes can
  // leave the broker asleep in a write for ever. What the reader never
  // reads therefore goes out as one last write that starts with the last
  // byte it does read: by the time the client sees its failure, the broker
  // has written everything.
  const std::size_t unread_tail = s.wire.size() - s.read_end;
  std::size_t left = s.wire.size() - (unread_tail > 0 ? unread_tail + 1 : 0);
  while (left > 0) {
    std::size_t piece = left;
    switch (s.split) {
      case Split::Bytewise:
        piece = 1;
        break;
      case Split::SmallChunks:
        piece = uniform(rng, 1, 16);
        break;
      case Split::RandomCuts:
        piece = uniform(rng, 1, std::max<std::size_t>(1, s.wire.size() / 3));
        break;
      case Split::Whole:
        break;
    }
    piece = std::min(piece, left);
    s.pieces.push_back(piece);
    left -= piece;
  }
  if (unread_tail > 0) s.pieces.push_back(unread_tail + 1);
  // About eight pauses of up to 2 ms per scenario, wherever the pieces are,
  // and one before the ending (the close or reset lands on a waiting reader).
  const double pause_chance = std::min(1.0, 8.0 / static_cast<double>(s.pieces.size() + 1));
  for (std::size_t i = 0; i < s.pieces.size(); ++i) {
    s.pauses.push_back(
        std::chrono::microseconds(chance(rng, pause_chance) ? uniform(rng, 0, 2000) : 0));
  }
  s.pauses.push_back(std::chrono::microseconds(uniform(rng, 0, 2000)));
  return s;
}

// ---- The two sides ----------------------------------------------------------------

// The broker: takes the client's hello, writes the wire in its pieces with
// their pauses, and lets the connection go. With bytes of the client still
// unread in its receive queue, the release is a reset for the client.
void run_broker(IpcListener& listener, const Scenario& s) {
  auto accepted = listener.accept();
  if (!accepted) {
    ADD_FAILURE() << "accept: " << accepted.error().debug_text();
    return;
  }
  IpcStream stream = std::move(*accepted);
  if (auto hello = qor::transport::read_hello(stream, qor::Role::Brain); !hello) {
    ADD_FAILURE() << "read_hello: " << hello.error().debug_text();
    return;
  }
  std::string_view rest = s.wire;
  for (std::size_t i = 0; i < s.pieces.size(); ++i) {
    std::string_view piece = rest.substr(0, s.pieces[i]);
    rest.remove_prefix(s.pieces[i]);
    while (!piece.empty()) {
      const auto n =
          stream.write({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()});
      if (!n || *n == 0) {
        ADD_FAILURE() << "broker write: " << (n ? "0 bytes" : n.error().debug_text());
        return;
      }
      piece.remove_prefix(*n);
    }
    if (s.pauses[i] > 0us) std::this_thread::sleep_for(s.pauses[i]);
  }
  std::this_thread::sleep_for(s.pauses.back());
}

std::string describe(const qor::Result<Envelope>& got) {
  if (!got) return got.error().debug_text();
  std::string text;
  if (!qor::json::to_text(*got, text)) return "(unprintable envelope)";
  return text;
}

template <class T>
void expect_failure(const qor::Result<T>& got, IoErrorKind kind, std::string_view text) {
  ASSERT_FALSE(got.has_value()) << "expected " << qor::kind_name(kind) << " \"" << text << "\"";
  EXPECT_EQ(qor::kind_name(got.error().kind()), qor::kind_name(kind));
  EXPECT_EQ(got.error().text(), text);
}

void expect_event(const BrainEvent& got, const BrainEvent& want) {
  ASSERT_EQ(got.index(), want.index());
  if (const auto* output = std::get_if<BrainEvent::Output>(&want)) {
    const auto& g = std::get<BrainEvent::Output>(got);
    EXPECT_EQ(g.seq, output->seq);
    EXPECT_EQ(g.session_id, output->session_id);
    EXPECT_EQ(g.data, output->data);
  } else if (const auto* chunk = std::get_if<BrainEvent::NetStreamData>(&want)) {
    const auto& g = std::get<BrainEvent::NetStreamData>(got);
    EXPECT_EQ(g.seq, chunk->seq);
    EXPECT_EQ(g.stream_id, chunk->stream_id);
    EXPECT_EQ(g.data, chunk->data);
  } else {
    const auto& g = std::get<BrainEvent::Unrecognized>(got);
    const auto& e = std::get<BrainEvent::Unrecognized>(want);
    EXPECT_TRUE(g.envelope == e.envelope)
        << describe(g.envelope) << "\nwanted " << describe(e.envelope);
  }
}

// The client: every frame, then the failure, then the closed channel.
void run_client(BrainClient& client, const Scenario& s) {
  for (std::size_t i = 0; i < s.frames.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i) + " of " + std::to_string(s.frames.size()));
    if (s.via_next_event) {
      const auto event = client.next_event(client.read_deadline());
      ASSERT_TRUE(event.has_value()) << event.error().debug_text();
      ASSERT_NO_FATAL_FAILURE(expect_event(*event, s.frames[i].event));
    } else {
      const auto envelope = client.read_envelope(client.read_deadline());
      ASSERT_TRUE(envelope.has_value()) << envelope.error().debug_text();
      ASSERT_TRUE(*envelope == s.frames[i].envelope)
          << describe(envelope) << "\nwanted " << describe(s.frames[i].envelope);
    }
  }
  {
    SCOPED_TRACE("the failure");
    if (s.via_next_event) {
      ASSERT_NO_FATAL_FAILURE(expect_failure(client.next_event(client.read_deadline()),
                                             s.failure_kind, s.failure_text));
    } else {
      ASSERT_NO_FATAL_FAILURE(expect_failure(client.read_envelope(client.read_deadline()),
                                             s.failure_kind, s.failure_text));
    }
  }
  SCOPED_TRACE("after the failure");
  // At once, even while the reader thread may still be on its way out: a
  // deadline already past must not turn the end into a time-out.
  const auto past = std::chrono::steady_clock::now() - 1s;
  ASSERT_NO_FATAL_FAILURE(
      expect_failure(client.read_envelope(past), IoErrorKind::UnexpectedEof, kReaderEnded));
  for (int i = 0; i < 2; ++i) {
    ASSERT_NO_FATAL_FAILURE(expect_failure(client.read_envelope(client.read_deadline()),
                                           IoErrorKind::UnexpectedEof, kReaderEnded));
  }
  // next_event passes the same failure on.
  ASSERT_NO_FATAL_FAILURE(
      expect_failure(client.read_envelope(past), IoErrorKind::UnexpectedEof, kReaderEnded));
  ASSERT_NO_FATAL_FAILURE(
      expect_failure(client.next_event(past), IoErrorKind::UnexpectedEof, kReaderEnded));
}

void run_scenario(const Scenario& s) {
  const std::string name = unique_name();
  auto listener = qor::transport::bind(name);
  ASSERT_TRUE(listener.has_value()) << listener.error().debug_text();
  auto connected = BrainClient::connect_pump(name, 0, kReadTimeout);
  ASSERT_TRUE(connected.has_value()) << connected.error().debug_text();
  std::optional<BrainClient> client(std::move(*connected));
  // Sent before the broker starts, so it is queued on the broker's side
  // (behind the hello) by the time the broker lets go.
  if (!s.unread.empty()) {
    const auto sent = client->send("ping", qor::json::Value(s.unread));
    ASSERT_TRUE(sent.has_value()) << sent.error().debug_text();
  }
  std::thread broker([&] { run_broker(*listener, s); });
  run_client(*client, s);
  // Once the client has its failure the broker has nothing left to write. If
  // the client failed earlier, releasing it lets the reader drain and close,
  // so a broker blocked in a write gets an error rather than hanging the
  // join.
  client.reset();
  broker.join();
}

TEST(BrainFault, EveryWholeFrameThenTheOneFailureThenReaderEnded) {
  for (int i = 0; i < kScenarios; ++i) {
    const Scenario s = make_scenario(i);
    SCOPED_TRACE("seed " + std::to_string(s.seed) + ": " + std::string(ending_name(s.ending)) +
                 ", " + std::to_string(s.frames.size()) + " frames, " +
                 std::to_string(s.wire.size()) + " bytes in " + std::to_string(s.pieces.size()) +
                 " pieces" + (s.via_next_event ? ", via next_event" : ""));
    run_scenario(s);
    if (::testing::Test::HasFailure()) break;  // one replayable seed, not a cascade
  }
}

}  // namespace
