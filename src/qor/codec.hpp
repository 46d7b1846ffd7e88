// The frame codec: one Envelope on or off a byte stream as one frame.
//
// A frame is the body's length as a 4-byte big-endian prefix, then the body:
// the Envelope as compact JSON text (layout and limits in frame.hpp). A body
// longer than MAX_FRAME_LEN is never written and never read.
//
// Ownership: the codec keeps no state and owns nothing between calls. Each
// call borrows the stream for its duration and reads or writes at most one
// frame; write_frame only reads the envelope, read_frame returns a new one
// that the caller owns.
//
// Threads: any thread; one reader or one writer per stream at a time (the
// codec does not guard against two). Both calls block until the frame is done
// or the stream fails; neither has a time limit of its own.
//
// Failures (as IoError):
//   write_frame
//     - the body is longer than MAX_FRAME_LEN: InvalidData "frame too large:
//       N bytes"; nothing is written;
//     - a write takes 0 bytes: WriteZero "failed to write whole buffer";
//     - the stream's write or flush fails: that error, unchanged.
//     After a write error part of the frame may be on the stream.
//   read_frame
//     - the stream ends before the frame is whole (also before its first
//       byte): UnexpectedEof "failed to fill whole buffer";
//     - the prefix announces more than MAX_FRAME_LEN: InvalidData "frame too
//       large: N bytes", decided before any allocation; the stream is left
//       at the first byte of the refused body;
//     - the body is not one Envelope: InvalidData carrying the json::Error
//       (text "<message> at line L column C"); the stream is left at the
//       start of the next frame;
//     - the stream's read fails: that error, unchanged;
//     - the body's buffer cannot be allocated: OutOfMemory "out of memory: a
//       frame body of N bytes", the stream left at the first byte of the
//       body; the decoding runs out of memory: OutOfMemory "out of memory:
//       decoding a frame body of N bytes", the stream left at the next frame.
//   Either call: OutOfMemory "out of memory: ..." for any other allocation
//   that fails; std::bad_alloc never comes out.
//   Interrupted never comes out: both sides retry it. Callers stop reading a
//   stream after any error; there is no resynchronisation.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "qor/frame.hpp"
#include "qor/io_error.hpp"

namespace qor {

// ReadStream: a blocking read that fills up to b.size() bytes and says how
// many; 0 means the stream has ended. It never reports more than b.size().
template <class S>
concept ReadStream = requires(S& s, std::span<std::uint8_t> b) {
  { s.read(b) } -> std::same_as<Result<std::size_t>>;
};

// WriteStream: a blocking write that takes up to b.size() bytes and says how
// many, and a flush.
template <class S>
concept WriteStream = requires(S& s, std::span<const std::uint8_t> b) {
  { s.write(b) } -> std::same_as<Result<std::size_t>>;
  { s.flush() } -> std::same_as<Result<void>>;
};

namespace codec {

namespace detail {

// A stream seen through plain function pointers, so that the frame logic is
// compiled once rather than once per stream type. It costs one indirect call
// per read, write or flush of the stream, never one per byte.
struct ByteSink {
  void* stream;
  Result<std::size_t> (*write)(void* stream, std::span<const std::uint8_t> bytes);
  Result<void> (*flush)(void* stream);
};

struct ByteSource {
  void* stream;
  Result<std::size_t> (*read)(void* stream, std::span<std::uint8_t> bytes);
};

template <WriteStream S>
ByteSink sink_of(S& stream) noexcept {
  return ByteSink{
      std::addressof(stream),
      [](void* s, std::span<const std::uint8_t> bytes) { return static_cast<S*>(s)->write(bytes); },
      [](void* s) { return static_cast<S*>(s)->flush(); }};
}

template <ReadStream S>
ByteSource source_of(S& stream) noexcept {
  return ByteSource{std::addressof(stream), [](void* s, std::span<std::uint8_t> bytes) {
                      return static_cast<S*>(s)->read(bytes);
                    }};
}

[[nodiscard]] Result<void> write_frame_to(const ByteSink& sink, const Envelope& envelope);
[[nodiscard]] Result<Envelope> read_frame_from(const ByteSource& source);

}  // namespace detail

// write_frame: encodes `envelope` and writes it as one frame: the prefix in
// full, then the body in full (two separate write-in-full runs), then a
// flush. Success once the flush has succeeded.
template <WriteStream S>
[[nodiscard]] Result<void> write_frame(S& stream, const Envelope& envelope) {
  return detail::write_frame_to(detail::sink_of(stream), envelope);
}

// read_frame: reads the next frame and returns its Envelope. It reads
// exactly the frame's bytes and nothing after them, so a stream can be
// handed on between frames (the hello, then whoever reads next).
template <ReadStream S>
[[nodiscard]] Result<Envelope> read_frame(S& stream) {
  return detail::read_frame_from(detail::source_of(stream));
}

// FrameReader: reads the frames of one stream through a buffer of its own,
// so that one read of the stream can bring many frames, and a body that
// fits the buffer is decoded where it lies. A body larger than the buffer
// is read into its own allocation of exactly the announced length; the
// length is judged against MAX_FRAME_LEN before anything is allocated.
//
// The results and their order are those of read_frame, error texts
// included, except that the reader may have read past the frame it returns:
// a stream read through one must only be read through it from then on, and
// after an error nothing more (there is no resynchronisation).
//
// Owns its buffer, allocated at the first read. One thread at a time.
class FrameReader {
 public:
  static constexpr std::size_t kDefaultBufferBytes = std::size_t{64} << 10;

  explicit FrameReader(std::size_t buffer_bytes = kDefaultBufferBytes);

  template <ReadStream S>
  [[nodiscard]] Result<Envelope> read_frame(S& stream) {
    return next(detail::source_of(stream));
  }

 private:
  [[nodiscard]] Result<Envelope> next(const detail::ByteSource& source);
  [[nodiscard]] Result<Envelope> next_unguarded(const detail::ByteSource& source);
  // fill: reads until at least n (at most the capacity) bytes are buffered.
  [[nodiscard]] Result<void> fill(const detail::ByteSource& source, std::size_t n);

  std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t begin_ = 0;  // the first unread byte
  std::size_t end_ = 0;    // past the last buffered byte
};

}  // namespace codec
}  // namespace qor
