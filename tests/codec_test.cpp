/*
 * Tests the frame codec, where each frame is a four-byte big-endian length prefix followed by a
 * JSON envelope body. MemoryStream stands in for the transport: it records every write and flush
 * call, splits transfers into chunks of a chosen size, and can fail a read or write at a chosen
 * byte offset. The writing tests check the exact call sequence write_frame makes and how it
 * handles errors. The reading tests check read_frame's results, error texts and how it recovers
 * after a bad frame. The FrameReader tests require the buffered reader to give exactly what
 * read_frame gives, with LargestAllocation bounding what either allocates for a refused length.
 */
#include "qor/codec.hpp"
#include "wire_bytes.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "alloc_hooks.hpp"
#include "qor/json/record.hpp"
#include "test_streams.hpp"
#include "test_support.hpp"

// The reader must judge a length prefix before allocating anything for the
// body: alloc_hooks watches the largest single request.
using qor::test::alloc::LargestAllocation;

namespace {

using namespace std::string_literals;
using qor::Envelope;
using qor::IoError;
using qor::IoErrorKind;
using qor::MAX_FRAME_LEN;
using qor::test::MemoryStream;
namespace codec = qor::codec;
namespace json = qor::json;

// This body is 85 bytes long, which is why kHelloPrefix ends in 0x55 and WriteFrame expects 4 + 85
// bytes; editing the text means updating both.
constexpr std::string_view kHelloBody =
    R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})";
// Built with the s literal so the leading zero bytes are kept; a plain C string would end at the
// first zero and leave an empty prefix.
const std::string kHelloPrefix = "\x00\x00\x00\x55"s;
const std::string kHelloFrame = kHelloPrefix + std::string(kHelloBody);

// The chunk sizes every transfer is swept over: 1 exposes any "one call =
// one frame" assumption; 4 and 5 sit on and just past the prefix.
constexpr std::size_t kChunks[] = {1, 3, 4, 5, MemoryStream::WHOLE};

// Fields are pushed in the order kHelloBody lists them, since several tests compare the encoded
// bytes against that text directly.
Envelope hello_envelope() {
  json::Object hello;
  hello.push_back({"protocol_version", 1});
  hello.push_back({"role", "brain"});
  return Envelope::make("hello", std::move(hello));
}

// An envelope whose encoded body is exactly `length` bytes long: the kind
// string takes up whatever the rest of the body leaves.
Envelope envelope_with_body_length(std::size_t length) {
  // Encoding an envelope with an empty kind measures everything but the kind; each added 'k' needs
  // no escaping, so it adds exactly one byte. `length` must be at least that measured size, or the
  // unsigned subtraction wraps.
  std::string empty;
  EXPECT_TRUE(json::to_text(Envelope::make("", nullptr), empty).has_value());
  return Envelope::make(std::string(length - empty.size(), 'k'), nullptr);
}

using wire::frame;

// The sizes of the write calls that writing `total` bytes in full makes
// with at most `chunk` bytes per call.
void add_pieces(std::vector<std::size_t>& sizes, std::size_t total, std::size_t chunk) {
  // For total 85 and chunk 4 this pushes 21 pieces of 4, then 1; for total 4 and chunk 4 it pushes
  // one piece of 4, because the loop only splits while total exceeds chunk.
  for (; total > chunk; total -= chunk) sizes.push_back(chunk);
  sizes.push_back(total);
}

std::string describe(std::size_t chunk) {
  return chunk == MemoryStream::WHOLE ? "chunk whole" : "chunk " + std::to_string(chunk);
}

using qor::test::expect_error;

// ---- Writing -----------------------------------------------------------------

TEST(WriteFrame, HelloIsThePrefixThenTheBodyThenAFlush) {
  MemoryStream stream;
  ASSERT_TRUE(codec::write_frame(stream, hello_envelope()).has_value());

  const auto& calls = stream.calls();
  // Exactly three calls: the prefix and the body each go in a single write, then one flush.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].what, MemoryStream::Call::What::Write);
  EXPECT_EQ(calls[0].bytes, kHelloPrefix);
  EXPECT_EQ(calls[1].what, MemoryStream::Call::What::Write);
  EXPECT_EQ(calls[1].bytes, kHelloBody);
  EXPECT_EQ(calls[2].what, MemoryStream::Call::What::Flush);
  EXPECT_EQ(stream.written().size(), 4u + 85u);
}

// Fixed prefix bytes, not a round trip: a round trip passes even when writer
// and reader share a byte-order mistake.
TEST(Frame, PrefixIsTheBodyLengthBigEndian) {
  struct Row {
    std::size_t body_length;
    std::string prefix;
  };
  // The last row shows MAX_FRAME_LEN is 0x01000000 (16777216) and is itself accepted; one byte
  // more is refused below.
  const Row rows[] = {
      {85, "\x00\x00\x00\x55"s},
      {0x0102, "\x00\x00\x01\x02"s},
      {0x010203, "\x00\x01\x02\x03"s},
      {MAX_FRAME_LEN, "\x01\x00\x00\x00"s},  // the largest body allowed
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("body length " + std::to_string(row.body_length));
    const Envelope envelope = envelope_with_body_length(row.body_length);
    MemoryStream out;
    ASSERT_TRUE(codec::write_frame(out, envelope).has_value());
    ASSERT_EQ(out.written().size(), 4 + row.body_length);
    EXPECT_EQ(out.written().substr(0, 4), row.prefix);
    ASSERT_EQ(out.calls().size(), 3u);
    EXPECT_EQ(out.calls()[1].bytes.size(), row.body_length);

    // Reading the bytes back must use up exactly 4 + body_length bytes, so the reader's length
    // matches the writer's.
    MemoryStream in(out.written());
    const auto read = codec::read_frame(in);
    ASSERT_TRUE(read.has_value()) << read.error().debug_text();
    EXPECT_EQ(read->kind, envelope.kind);
    EXPECT_EQ(in.bytes_left(), 0u);
  }
}

TEST(WriteFrame, BodyOverTheLimitIsRefusedBeforeAnyWrite) {
  MemoryStream stream;
  const auto result = codec::write_frame(stream, envelope_with_body_length(MAX_FRAME_LEN + 1));
  // 16777217 is MAX_FRAME_LEN + 1; no recorded calls means the size is judged before the prefix is
  // written.
  expect_error(result, IoErrorKind::InvalidData, "frame too large: 16777217 bytes");
  EXPECT_TRUE(stream.calls().empty());
}

TEST(WriteFrame, EveryChunkSizeWritesPrefixAndBodySeparately) {
  const Envelope second = Envelope::make("net-stream-open", json::Object{{"conn_id", 1}});
  const std::string second_body =
      R"({"protocol_version":1,"kind":"net-stream-open","payload":{"conn_id":1}})";
  for (const std::size_t chunk : kChunks) {
    SCOPED_TRACE(describe(chunk));
    MemoryStream stream;
    stream.chunk(chunk);
    ASSERT_TRUE(codec::write_frame(stream, hello_envelope()).has_value());
    ASSERT_TRUE(codec::write_frame(stream, second).has_value());
    EXPECT_EQ(stream.written(), kHelloFrame + frame(second_body));

    // No write call spans prefix and body, and each frame ends in a flush.
    std::vector<std::size_t> expected;
    // Flushes are recorded as size 0 in both lists, so the comparison also checks that each flush
    // comes right after its frame's body.
    add_pieces(expected, 4, chunk);
    add_pieces(expected, kHelloBody.size(), chunk);
    expected.push_back(0);  // the flush
    add_pieces(expected, 4, chunk);
    add_pieces(expected, second_body.size(), chunk);
    expected.push_back(0);
    std::vector<std::size_t> actual;
    for (const auto& call : stream.calls()) {
      actual.push_back(call.what == MemoryStream::Call::What::Flush ? 0 : call.bytes.size());
    }
    EXPECT_EQ(actual, expected);
  }
}

TEST(WriteFrame, InterruptedWritesAreRetried) {
  // Offsets fall at the start, inside the prefix, at the prefix/body boundary, inside the body,
  // and on the last byte (88 = 4 + 85 - 1).
  for (const std::size_t offset : {0, 2, 4, 40, 88}) {
    SCOPED_TRACE("Interrupted at byte " + std::to_string(offset));
    MemoryStream stream;
    stream.fail_write_at(offset, IoError::os(EINTR));
    ASSERT_TRUE(codec::write_frame(stream, hello_envelope()).has_value());
    EXPECT_EQ(stream.written(), kHelloFrame);
    EXPECT_EQ(stream.calls().back().what, MemoryStream::Call::What::Flush);
  }
}

TEST(WriteFrame, AWriteOfZeroBytesIsWriteZero) {
  for (const std::size_t offset : {0, 2, 4, 50}) {
    SCOPED_TRACE("write takes 0 bytes at byte " + std::to_string(offset));
    MemoryStream stream;
    // A nullopt failure makes the write at that offset accept zero bytes instead of failing; the
    // codec must turn that into WriteZero rather than loop.
    stream.fail_write_at(offset, std::nullopt);
    expect_error(codec::write_frame(stream, hello_envelope()), IoErrorKind::WriteZero,
                 "failed to write whole buffer");
    // Only the bytes before the offset arrive, and because every recorded call is a Write, no
    // flush follows the failure.
    EXPECT_EQ(stream.written(), kHelloFrame.substr(0, offset));
    for (const auto& call : stream.calls()) EXPECT_EQ(call.what, MemoryStream::Call::What::Write);
  }
}

TEST(WriteFrame, StreamErrorsPassThroughUnchanged) {
  for (const std::size_t offset : {0, 3, 4, 60}) {
    SCOPED_TRACE("BrokenPipe at byte " + std::to_string(offset));
    MemoryStream stream;
    stream.fail_write_at(offset, IoError::os(EPIPE));
    const auto result = codec::write_frame(stream, hello_envelope());
    // The error kind is derived from errno: EPIPE maps to BrokenPipe, and EIO, in the flush case
    // below, to Other; the OS code must survive unchanged.
    expect_error(result, IoErrorKind::BrokenPipe, IoError::os(EPIPE).text());
    EXPECT_EQ(result.error().os_code(), EPIPE);
    EXPECT_EQ(stream.written(), kHelloFrame.substr(0, offset));
  }
  {
    SCOPED_TRACE("flush fails");
    MemoryStream stream;
    stream.fail_flush(IoError::os(EIO));
    expect_error(codec::write_frame(stream, hello_envelope()), IoErrorKind::Other,
                 IoError::os(EIO).text());
    EXPECT_EQ(stream.written(), kHelloFrame);
  }
}

// ---- Reading -----------------------------------------------------------------

TEST(ReadFrame, HelloFrameDecodes) {
  MemoryStream stream(kHelloFrame);
  const auto read = codec::read_frame(stream);
  ASSERT_TRUE(read.has_value()) << read.error().debug_text();
  EXPECT_EQ(*read, hello_envelope());
}

TEST(ReadFrame, EveryChunkSizeReadsFramesBackToBack) {
  const std::string second_body = R"({"protocol_version":7,"kind":"x"})";
  for (const std::size_t chunk : kChunks) {
    SCOPED_TRACE(describe(chunk));
    // The stream ends with frame(""), a prefix of zero and no body, checked after the two real
    // frames.
    MemoryStream stream(kHelloFrame + frame(second_body) + frame(""));
    stream.chunk(chunk);
    const auto first = codec::read_frame(stream);
    ASSERT_TRUE(first.has_value()) << first.error().debug_text();
    EXPECT_EQ(*first, hello_envelope());
    EXPECT_EQ(stream.bytes_read(), kHelloFrame.size());

    const auto second = codec::read_frame(stream);
    ASSERT_TRUE(second.has_value()) << second.error().debug_text();
    EXPECT_EQ(second->protocol_version, 7u);
    EXPECT_EQ(second->kind, "x");
    EXPECT_TRUE(second->payload.is_null());

    // A zero-length body: the prefix alone, nothing read after it.
    expect_error(codec::read_frame(stream), IoErrorKind::InvalidData,
                 "EOF while parsing a value at line 1 column 0");

    // The stream ended right after a complete frame.
    expect_error(codec::read_frame(stream), IoErrorKind::UnexpectedEof,
                 "failed to fill whole buffer");
    // After reporting the end, the reader must not call read again on a stream that has already
    // ended.
    EXPECT_EQ(stream.reads_after_end(), 0u);
  }
}

TEST(ReadFrame, EndOfStreamAtEveryByteIsUnexpectedEof) {
  for (const std::size_t chunk : kChunks) {
    // Every truncation point, including an empty stream (end 0), gives the same UnexpectedEof as a
    // stream that ends cleanly between frames.
    for (std::size_t end = 0; end < kHelloFrame.size(); ++end) {
      SCOPED_TRACE(describe(chunk) + ", stream ends after " + std::to_string(end) + " bytes");
      MemoryStream stream(kHelloFrame.substr(0, end));
      stream.chunk(chunk);
      expect_error(codec::read_frame(stream), IoErrorKind::UnexpectedEof,
                   "failed to fill whole buffer");
      EXPECT_EQ(stream.reads_after_end(), 0u);
    }
  }
}

TEST(ReadFrame, LengthOverTheLimitIsRefusedBeforeAllocating) {
  struct Row {
    std::string prefix;
    std::string_view text;
  };
  // These rows show the prefix is read as unsigned: 0x80000000 is reported as 2147483648, not as a
  // negative length.
  const Row rows[] = {
      {"\x01\x00\x00\x01"s, "frame too large: 16777217 bytes"},
      {"\x80\x00\x00\x00"s, "frame too large: 2147483648 bytes"},
      {"\xFF\xFF\xFF\xFF"s, "frame too large: 4294967295 bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    MemoryStream stream(row.prefix + std::string(kHelloBody));
    // The measurement is taken before expect_error runs, so allocations made by gtest's own checks
    // do not count.
    LargestAllocation largest;
    const auto result = codec::read_frame(stream);
    const std::size_t allocated = largest.bytes();
    expect_error(result, IoErrorKind::InvalidData, row.text);
    // Left at the first byte of the refused body, nothing of it read.
    EXPECT_EQ(stream.bytes_read(), 4u);
    EXPECT_LT(allocated, std::size_t{4096});
  }
}

TEST(ReadFrame, BodyThatIsNotOneEnvelopeIsInvalidData) {
  struct Row {
    std::string body;
    std::string_view text;
  };
  const Row rows[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"5", "invalid type: integer `5`, expected struct Envelope at line 1 column 1"},
      {std::string(kHelloBody) + "x", "trailing characters at line 1 column 86"},
      {R"({"protocol_version":1})", "missing field `kind` at line 1 column 22"},
      {"{\"protocol_version\":1,\"kind\":\"a\",\n\"kind\":\"b\"}",
       "duplicate field `kind` at line 2 column 7"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("body " + row.body);
    // A valid hello frame follows each bad body, to show the reader skips the whole bad body and
    // stays aligned on frame boundaries.
    MemoryStream stream(frame(row.body) + kHelloFrame);
    const auto result = codec::read_frame(stream);
    expect_error(result, IoErrorKind::InvalidData, row.text);
    ASSERT_NE(result.error().carried(), nullptr);
    EXPECT_TRUE(std::holds_alternative<json::Error>(*result.error().carried()));

    // The bad frame is consumed whole: the next one reads normally.
    const auto next = codec::read_frame(stream);
    ASSERT_TRUE(next.has_value()) << next.error().debug_text();
    EXPECT_EQ(*next, hello_envelope());
  }
}

TEST(ReadFrame, WhitespaceAroundTheBodyIsAccepted) {
  // Whitespace counts toward the prefix length, so frame() is given the padded body and the parser
  // must skip it on both sides.
  for (const std::string& body :
       {"  " + std::string(kHelloBody) + "\n", "\t\r\n" + std::string(kHelloBody) + " \r\n\t"}) {
    SCOPED_TRACE("body " + body);
    MemoryStream stream(frame(body));
    const auto read = codec::read_frame(stream);
    ASSERT_TRUE(read.has_value()) << read.error().debug_text();
    EXPECT_EQ(*read, hello_envelope());
  }
}

TEST(ReadFrame, InterruptedReadsAreRetried) {
  for (const std::size_t chunk : kChunks) {
    for (const std::size_t offset : {0, 2, 4, 40, 88}) {
      SCOPED_TRACE(describe(chunk) + ", Interrupted at byte " + std::to_string(offset));
      MemoryStream stream(kHelloFrame);
      // chunk() returns the stream, so the failure injection can be chained onto it.
      stream.chunk(chunk).fail_read_at(offset, IoError::os(EINTR));
      const auto read = codec::read_frame(stream);
      ASSERT_TRUE(read.has_value()) << read.error().debug_text();
      EXPECT_EQ(*read, hello_envelope());
    }
  }
}

TEST(ReadFrame, StreamErrorsPassThroughUnchanged) {
  for (const std::size_t offset : {0, 3, 4, 60}) {
    SCOPED_TRACE("ConnectionReset at byte " + std::to_string(offset));
    MemoryStream stream(kHelloFrame);
    stream.fail_read_at(offset, IoError::os(ECONNRESET));
    const auto result = codec::read_frame(stream);
    expect_error(result, IoErrorKind::ConnectionReset, IoError::os(ECONNRESET).text());
    EXPECT_EQ(result.error().os_code(), ECONNRESET);
    EXPECT_EQ(stream.reads_after_end(), 0u);
  }
}

// ---- The buffered reader ------------------------------------------------------

// read_all: every result until the first failure, read by `read`.
template <class Read>
std::vector<qor::Result<Envelope>> read_all(Read read) {
  std::vector<qor::Result<Envelope>> results;
  // The do-while yields at least one result and stops after the first failure; the cap of 100
  // stops a reader that never fails from looping forever.
  do {
    results.push_back(read());
  } while (results.back().has_value() && results.size() < 100);
  return results;
}

// Comparing results through this text lets a mismatch show both the error text and the envelope
// kind.
std::string describe(const qor::Result<Envelope>& r) {
  if (!r) return r.error().debug_text();
  return "envelope " + r->kind;
}

// Streams of frames that end in each way a stream can end, read whole, a
// byte at a time and in every chunk size, through buffers smaller and
// larger than the frames: the buffered reader gives exactly the results of
// read_frame, in the same order, and reads nothing after a failure.
TEST(FrameReader, GivesWhatReadFrameGivesWhateverTheSplit) {
  const std::string small = R"({"protocol_version":1,"kind":"a","payload":[1,2,3]})";
  const std::string large =
      R"({"protocol_version":1,"kind":"b","payload":")" + std::string(300, 'x') + R"("})";
  const std::string frames =
      kHelloFrame + frame(small) + frame(large) + frame(small) + frame(large) + frame(small);
  struct Ending {
    std::string name;
    std::string bytes;
  };
  // Each ending adds exactly one failing result after the six frames, hence the seven results
  // required below. prefix(20) promises a 20-byte body, but "{\"proto" supplies only 7 bytes.
  const std::vector<Ending> endings = {
      {"end between frames", ""},
      {"end inside a prefix", wire::prefix(20).substr(0, 2)},
      {"end inside a body", wire::prefix(20) + "{\"proto"},
      {"oversized prefix", wire::prefix(MAX_FRAME_LEN + 1) + small},
      {"body that is no envelope", frame("[1,2") + frame(small)},
      {"empty body", frame("") + frame(small)},
  };
  for (const Ending& ending : endings) {
    const std::string input = frames + ending.bytes;
    MemoryStream plain_stream(input);
    const auto want = read_all([&] { return codec::read_frame(plain_stream); });
    ASSERT_EQ(want.size(), 7u) << ending.name;
    // A 4-byte buffer holds only a prefix; 64 and 100 are smaller than the large frame; the
    // default size is also covered.
    for (const std::size_t buffer : {std::size_t{4}, std::size_t{64}, std::size_t{100},
                                     codec::FrameReader::kDefaultBufferBytes}) {
      // Chunks go 1 through 7, then step by 37, up to input.size() + 1 so that at least one chunk
      // size covers the whole input in a single read.
      for (std::size_t chunk = 1; chunk <= input.size() + 1; chunk += chunk < 8 ? 1 : 37) {
        SCOPED_TRACE(ending.name + ", buffer " + std::to_string(buffer) + ", chunk " +
                     std::to_string(chunk));
        MemoryStream stream(input);
        // EINTR at byte 5 lands inside the first body, so the buffered reader must retry in the
        // middle of a frame.
        stream.chunk(chunk).fail_read_at(5, IoError::os(EINTR));
        codec::FrameReader reader(buffer);
        const auto got = read_all([&] { return reader.read_frame(stream); });
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(describe(got[i]), describe(want[i])) << "result " << i;
          if (got[i] && want[i]) {
            EXPECT_EQ(*got[i], *want[i]) << "result " << i;
          }
        }
        EXPECT_EQ(stream.reads_after_end(), 0u);
      }
    }
  }
}

// Many frames in the stream's buffer come with few reads: with the whole
// input available, one read brings every frame that fits.
TEST(FrameReader, OneReadBringsManyFrames) {
  std::string input;
  // 200 frames of 89 bytes make 17800 bytes, all available to the first read.
  for (int i = 0; i < 200; ++i) input += kHelloFrame;
  MemoryStream stream(input);
  codec::FrameReader reader;
  for (int i = 0; i < 200; ++i) {
    const auto got = reader.read_frame(stream);
    ASSERT_TRUE(got.has_value()) << got.error().debug_text();
    EXPECT_EQ(*got, hello_envelope());
  }
  // One read means every later frame comes from the buffer, and the reader does not read again
  // just to look for more data.
  EXPECT_EQ(stream.reads(), 1u);
}

// A body larger than the buffer is allocated once at its exact length; an
// oversized prefix allocates nothing for its body.
TEST(FrameReader, LargeBodiesGetOneAllocationAtTheirLength) {
  const std::string body =
      R"({"protocol_version":1,"kind":"big","payload":")" + std::string(200'000, 'x') + R"("})";
  // The oversized prefix that follows the big frame has no body, so refusing it must not depend on
  // reading any further.
  MemoryStream stream(frame(body) + wire::prefix(0xFFFFFFFF));
  // The 1024-byte buffer is far smaller than the 200000-byte body, so the body cannot be assembled
  // inside it.
  codec::FrameReader reader(1024);
  {
    LargestAllocation watch;
    const auto got = reader.read_frame(stream);
    ASSERT_TRUE(got.has_value()) << got.error().debug_text();
    EXPECT_EQ(got->kind, "big");
    // The largest single allocation reaching the body size shows the body went into one allocation
    // sized for it, not a series of regrowths.
    EXPECT_GE(watch.bytes(), body.size());
  }
  LargestAllocation watch;
  expect_error(reader.read_frame(stream), IoErrorKind::InvalidData,
               "frame too large: 4294967295 bytes");
  // Staying under 1024 bytes means nothing was allocated for the refused 4294967295-byte body.
  EXPECT_LT(watch.bytes(), 1024u);
}

}  // namespace
