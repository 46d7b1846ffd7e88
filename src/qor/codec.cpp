#include "qor/codec.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "qor/json/record.hpp"

namespace qor::codec::detail {
namespace {

// The prefix is the body length as an unsigned 32-bit integer (frame.hpp
// checks that the largest body is expressible in it).
static_assert(FRAME_PREFIX_LEN == sizeof(std::uint32_t));

constexpr char kEofText[] = "failed to fill whole buffer";

// Room reserved for an encoded body up front; most envelopes fit.
constexpr std::size_t kInitialBodyCapacity = 128;

using Prefix = std::array<std::uint8_t, FRAME_PREFIX_LEN>;

// Big-endian through uint8_t shifts: no alignment, aliasing or host byte
// order involved.
Prefix encode_prefix(std::uint32_t length) noexcept {
  return Prefix{static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

std::uint32_t decode_prefix(const Prefix& prefix) noexcept {
  return (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
         (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
}

IoError frame_too_large(std::uint64_t length) {
  return IoError(IoErrorKind::InvalidData, "frame too large: " + std::to_string(length) + " bytes");
}

// A stream that claims more bytes than it was offered has broken its
// contract; stop rather than step outside the buffer.
IoError overlong_transfer(std::size_t claimed, std::size_t offered) {
  return IoError(IoErrorKind::Other, "stream reported " + std::to_string(claimed) +
                                         " bytes for a buffer of " + std::to_string(offered));
}

// transfer: repeats `step` (one read or one write, giving how many bytes it
// moved) until at least `at_least` bytes of `bytes` are done, and gives how
// many were. Interrupted is retried; a step that moves nothing fails with
// `zero_kind` and `zero_text`.
template <class Byte, class Step>
Result<std::size_t> transfer(std::span<Byte> bytes, std::size_t at_least, Step step,
                             IoErrorKind zero_kind, const char* zero_text) {
  std::size_t done = 0;
  while (done < at_least) {
    const std::span<Byte> rest = bytes.subspan(done);
    auto moved = step(rest);
    if (!moved) {
      if (moved.error().kind() == IoErrorKind::Interrupted) continue;
      return std::unexpected(std::move(moved.error()));
    }
    if (*moved == 0) return std::unexpected(IoError(zero_kind, zero_text));
    if (*moved > rest.size()) return std::unexpected(overlong_transfer(*moved, rest.size()));
    done += *moved;
  }
  return done;
}

// transfer_all: transfer of every byte of `bytes`.
template <class Byte, class Step>
Result<void> transfer_all(std::span<Byte> bytes, Step step, IoErrorKind zero_kind,
                          const char* zero_text) {
  auto done = transfer(bytes, bytes.size(), step, zero_kind, zero_text);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

Result<void> write_all(const ByteSink& sink, std::span<const std::uint8_t> bytes) {
  return transfer_all(
      bytes, [&](std::span<const std::uint8_t> rest) { return sink.write(sink.stream, rest); },
      IoErrorKind::WriteZero, "failed to write whole buffer");
}

Result<std::size_t> read_at_least(const ByteSource& source, std::span<std::uint8_t> bytes,
                                  std::size_t at_least) {
  return transfer(
      bytes, at_least,
      [&](std::span<std::uint8_t> rest) { return source.read(source.stream, rest); },
      IoErrorKind::UnexpectedEof, kEofText);
}

Result<void> read_exact(const ByteSource& source, std::span<std::uint8_t> bytes) {
  auto done = read_at_least(source, bytes, bytes.size());
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

std::span<const std::uint8_t> bytes_of(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Result<void> write_frame_unguarded(const ByteSink& sink, const Envelope& envelope) {
  std::string body;
  body.reserve(kInitialBodyCapacity);
  if (auto encoded = json::to_text(envelope, body); !encoded) {
    return std::unexpected(invalid_data(std::move(encoded.error())));
  }
  // The limit is judged on the finished body, before any byte goes out.
  if (body.size() > MAX_FRAME_LEN) return std::unexpected(frame_too_large(body.size()));

  const Prefix prefix = encode_prefix(static_cast<std::uint32_t>(body.size()));
  if (auto r = write_all(sink, prefix); !r) return std::unexpected(std::move(r.error()));
  if (auto r = write_all(sink, bytes_of(body)); !r) return std::unexpected(std::move(r.error()));
  return sink.flush(sink.stream);
}

// checked_length: the body length a prefix announces, judged on the prefix
// alone: a hostile length never reaches the allocator.
Result<std::uint32_t> checked_length(const Prefix& prefix) {
  const std::uint32_t length = decode_prefix(prefix);
  if (length > MAX_FRAME_LEN) return std::unexpected(frame_too_large(length));
  return length;
}

// allocate_body: one buffer at exactly the announced length, which the
// decoded payload can keep (its strings then point into it rather than
// being copied out). It needs no zero fill: the exact read fills every byte
// before any is looked at.
Result<json::detail::Block> allocate_body(std::uint32_t length) {
  try {
    return json::detail::Block(static_cast<char*>(::operator new(length)));
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory("a frame body of " + std::to_string(length) + " bytes"));
  }
}

std::span<std::uint8_t> bytes_of(const json::detail::Block& body, std::uint32_t length) {
  return {reinterpret_cast<std::uint8_t*>(body.get()), length};
}

Result<Envelope> decoded(std::expected<Envelope, json::Error> envelope, std::size_t length) {
  if (!envelope) {
    if (envelope.error().is_out_of_memory()) {
      return std::unexpected(
          out_of_memory("decoding a frame body of " + std::to_string(length) + " bytes"));
    }
    return std::unexpected(invalid_data(std::move(envelope.error())));
  }
  return std::move(*envelope);
}

// decode_body: a body that lies in someone else's buffer; the payload copies
// what it keeps.
Result<Envelope> decode_body(std::span<const std::uint8_t> body) {
  return decoded(json::from_text<Envelope>(
                     std::string_view(reinterpret_cast<const char*>(body.data()), body.size())),
                 body.size());
}

// decode_owned_body: a body of its own, which the payload keeps if it needs
// it.
Result<Envelope> decode_owned_body(json::detail::Block body, std::uint32_t length) {
  return decoded(json::detail::from_owned_text<Envelope>(std::move(body), length), length);
}

Result<Envelope> read_frame_unguarded(const ByteSource& source) {
  Prefix prefix;
  if (auto r = read_exact(source, prefix); !r) return std::unexpected(std::move(r.error()));
  auto length = checked_length(prefix);
  if (!length) return std::unexpected(std::move(length.error()));  // the body stays unread
  auto body = allocate_body(*length);
  if (!body) return std::unexpected(std::move(body.error()));  // at the start of the body
  if (auto r = read_exact(source, bytes_of(*body, *length)); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return decode_owned_body(std::move(*body), *length);
}

}  // namespace

Result<void> write_frame_to(const ByteSink& sink, const Envelope& envelope) {
  return or_out_of_memory("encoding a frame",
                          [&] { return write_frame_unguarded(sink, envelope); });
}

Result<Envelope> read_frame_from(const ByteSource& source) {
  return or_out_of_memory("reading a frame", [&] { return read_frame_unguarded(source); });
}

}  // namespace qor::codec::detail

namespace qor::codec {

FrameReader::FrameReader(std::size_t buffer_bytes)
    : capacity_(std::max(buffer_bytes, FRAME_PREFIX_LEN)) {}

Result<Envelope> FrameReader::next(const detail::ByteSource& source) {
  return or_out_of_memory("reading a frame", [&] { return next_unguarded(source); });
}

Result<Envelope> FrameReader::next_unguarded(const detail::ByteSource& source) {
  if (buffer_ == nullptr) buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity_);
  if (auto r = fill(source, FRAME_PREFIX_LEN); !r) return std::unexpected(std::move(r.error()));
  detail::Prefix prefix;
  std::memcpy(prefix.data(), buffer_.get() + begin_, prefix.size());
  begin_ += prefix.size();
  auto length = detail::checked_length(prefix);
  if (!length) return std::unexpected(std::move(length.error()));

  if (*length <= capacity_) {
    // The usual case: the body is decoded where it lies in the buffer.
    if (auto r = fill(source, *length); !r) return std::unexpected(std::move(r.error()));
    const std::span<const std::uint8_t> body(buffer_.get() + begin_, *length);
    begin_ += *length;
    return detail::decode_body(body);
  }
  // A body larger than the buffer gets its own allocation at exactly the
  // announced length: what is buffered of it is copied, the rest is read
  // straight into place.
  auto body = detail::allocate_body(*length);
  if (!body) return std::unexpected(std::move(body.error()));
  const std::size_t buffered = end_ - begin_;  // less than the body: it exceeds the buffer
  const std::span<std::uint8_t> whole = detail::bytes_of(*body, *length);
  std::memcpy(whole.data(), buffer_.get() + begin_, buffered);
  begin_ = end_ = 0;
  if (auto r = detail::read_exact(source, whole.subspan(buffered)); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return detail::decode_owned_body(std::move(*body), *length);
}

Result<void> FrameReader::fill(const detail::ByteSource& source, std::size_t n) {
  if (end_ - begin_ >= n) return {};
  if (begin_ == end_) {
    begin_ = end_ = 0;  // empty: the next read gets the whole buffer
  } else if (capacity_ - begin_ < n) {
    // Not enough room behind what is buffered: move it to the front.
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // As much as the stream has, up to the buffer's end: often many frames.
  const std::span<std::uint8_t> room(buffer_.get() + end_, capacity_ - end_);
  auto got = detail::read_at_least(source, room, n - (end_ - begin_));
  if (!got) return std::unexpected(std::move(got.error()));
  end_ += *got;
  return {};
}

}  // namespace qor::codec
