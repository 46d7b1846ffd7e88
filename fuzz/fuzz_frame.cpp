// Fuzz target: codec::read_frame over an in-memory stream, frame after frame
// until the first error.
//
// Input: byte 0 gives the length P (1..8) of a chunk pattern (its low three
// bits), the next P bytes are that pattern, the rest is the byte stream. The
// stream's reads take their sizes from the pattern in turn: a byte 1..254 is
// the most the read returns, 0 makes that read fail with Interrupted (the
// next read then transfers), 255 makes it fail with ConnectionReset (a hard
// error). The pattern sets the sizes at a frame's edges: its prefix and the
// first kEdge bytes of its body, and the last kEdge bytes. In between, a read
// transfers at least 1/kMiddleReads of that middle, so that a pattern of
// one-byte reads costs one frame of 16 MiB some thousands of reads, not 16
// million; a frame of up to 2 * kEdge + kMiddleReads body bytes is still read
// in the pattern's sizes throughout.
//
// With bit 7 of byte 0 set, the rest is instead a recipe that the stream is
// built from (see expand below): literal bytes, a unit repeated up to 16 Mi
// times, and length prefixes that announce what follows them (give or take a
// few bytes) or exactly MAX_FRAME_LEN give or take a few. So a few dozen input
// bytes reach the frames at and around the size limit, and bodies of many
// megabytes (a long string, a long array, many repeated keys), which inputs
// capped at a few KiB never could.
//
// Each call of read_frame is checked against what the frame rules predict
// from the bytes themselves: the envelope (decoded with from_text) and the
// stream left at the next frame, or exactly the error (kind and text) and
// where the stream was left. A decoded envelope written with write_frame
// reads back equal. The codec never asks for zero bytes, never reads after
// the stream reported its end or an error, and Interrupted never comes out.
//
// Memory: a malloc hook records every allocation made while read_frame runs.
// The body buffer is allocated once, at the announced length, after the
// length was checked against MAX_FRAME_LEN and before the body is read, so
// that one allocation is bounded by MAX_FRAME_LEN rather than by what the
// stream holds (a 10-byte input may announce 16 MiB, and then get it). Every
// other allocation comes from decoding a body that has been read whole, so
// each one, and their sum, is bounded by a multiple of the bytes read.
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "qor/codec.hpp"
#include "qor/frame.hpp"
#include "qor/io_error.hpp"
#include "qor/json/record.hpp"
#include "string_source.hpp"

namespace qor::fuzz {
namespace {

// ---- Allocation tracking -----------------------------------------------------

// Bounds on what decoding a body of n bytes may allocate, beyond the body
// buffer: any one allocation at most kPerByte * n + kSlack bytes, all of
// them together at most kTotalPerByte * n + kTotalSlack. The densest text is
// "[0,0,...]", one 32-byte Value per two bytes. A growing buffer holds up to
// twice its elements and its earlier buffers add up to its last one, and the
// finished array is allocated once more at its size: 32 bytes per byte for
// the largest allocation, 80 in all (measured: 31.8 and 79.5). The bounds
// leave room for the standard library's growth policy, not for allocation
// that grows faster than the text.
constexpr std::size_t kPerByte = 48;
constexpr std::size_t kSlack = 4096;
constexpr std::size_t kTotalPerByte = 128;
constexpr std::size_t kTotalSlack = 16384;

struct AllocationLog {
  bool tracking = false;
  std::size_t announced = 0;      // the body length the current frame announced
  bool body_buffer_seen = false;  // the one allocation allowed at `announced`
  std::size_t largest_other = 0;
  std::size_t total_other = 0;
};
// Per thread, so that an allocation by another of libFuzzer's threads is not
// counted.
thread_local AllocationLog g_log;

void on_malloc(const volatile void*, std::size_t size) {
  if (!g_log.tracking) return;
  if (!g_log.body_buffer_seen && size == g_log.announced) {
    g_log.body_buffer_seen = true;
    return;
  }
  g_log.largest_other = std::max(g_log.largest_other, size);
  g_log.total_other += size;
}
void on_free(const volatile void*) {}

// ---- The stream --------------------------------------------------------------

constexpr std::uint8_t kInterrupt = 0;
constexpr std::uint8_t kReset = 255;

// A frame's edges, read in the pattern's sizes, and the most reads that
// transfer its middle. A frame then takes at most 4 + 2 * kEdge +
// kMiddleReads + 1 reads that transfer (and as many Interrupted between
// them): a few milliseconds under the sanitizers, where one-byte reads of a
// 16 MiB body took seconds.
constexpr std::size_t kEdge = 1024;
constexpr std::size_t kMiddleReads = 4096;

class PatternStream {
 public:
  PatternStream(std::span<const std::uint8_t> pattern, std::span<const std::uint8_t> bytes)
      : pattern_(pattern), bytes_(bytes) {}

  Result<std::size_t> read(std::span<std::uint8_t> buffer) {
    require(!buffer.empty(), "the codec never asks for zero bytes");
    require(!ended_, "the codec never reads after the stream ended or failed");
    const std::uint8_t step = next_step();
    if (step == kInterrupt)
      return std::unexpected(IoError(IoErrorKind::Interrupted, "interrupted"));
    if (step == kReset) {
      ended_ = true;
      reset_ = true;
      return std::unexpected(reset_error());
    }
    const std::size_t n = std::min({buffer.size(), chunk(step), bytes_.size() - pos_});
    if (n == 0) ended_ = true;
    std::copy_n(bytes_.data() + pos_, n, buffer.data());
    pos_ += n;
    return n;
  }

  static IoError reset_error() {
    return IoError(IoErrorKind::ConnectionReset, "reset by the test");
  }

  // begin_frame: the next frame starts at pos(), and the bytes of its body
  // that the stream holds end at body_end (pos() when no body is read).
  void begin_frame(std::size_t body_end) noexcept {
    frame_start_ = pos_;
    body_end_ = body_end;
  }

  std::size_t pos() const noexcept { return pos_; }
  bool was_reset() const noexcept { return reset_; }

 private:
  // chunk: the most a read of this step transfers: the step itself at the
  // frame's edges; in its middle at least 1/kMiddleReads of the middle, and
  // never past it, so the last kEdge bytes again come in the pattern's sizes.
  std::size_t chunk(std::uint8_t step) const noexcept {
    const std::size_t head_end = frame_start_ + FRAME_PREFIX_LEN + kEdge;
    if (body_end_ < head_end + kEdge) return step;
    const std::size_t tail = body_end_ - kEdge;
    if (pos_ < head_end || pos_ >= tail) return step;
    const std::size_t least = (tail - head_end + kMiddleReads - 1) / kMiddleReads;
    return std::min(std::max<std::size_t>(step, least), tail - pos_);
  }

  // A pattern of zeros alone must not interrupt forever: after an
  // Interrupted the next read always transfers.
  std::uint8_t next_step() {
    if (pattern_.empty()) return 254;
    std::uint8_t step = pattern_[turn_++ % pattern_.size()];
    if (step == kInterrupt && last_interrupted_) step = 254;
    last_interrupted_ = step == kInterrupt;
    return step;
  }

  std::span<const std::uint8_t> pattern_;
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  std::size_t turn_ = 0;
  std::size_t frame_start_ = 0;
  std::size_t body_end_ = 0;
  bool last_interrupted_ = false;
  bool ended_ = false;
  bool reset_ = false;
};

// A sink for write_frame.
struct StringSink {
  std::string bytes;
  Result<std::size_t> write(std::span<const std::uint8_t> b) {
    bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
    return b.size();
  }
  Result<void> flush() { return {}; }
};

// ---- The expanded stream -----------------------------------------------------

// The most an expanded stream holds: one frame of the largest body, and room
// for more frames around it.
constexpr std::size_t kExpandedLimit = FRAME_PREFIX_LEN + MAX_FRAME_LEN + (std::size_t{1} << 20);

// expand: the stream a recipe describes. Each op byte c is
//   0x00..0x7f  literal: the next c + 1 bytes;
//   0x80..0xbf  repeat: a unit of the next (c & 0x3f) + 1 bytes, written
//               N + 1 times, N being the 3 bytes after the unit (big-endian);
//   0xc0..0xff  a length prefix, d = (c & 7) - 4, by (c >> 3) & 7:
//               0..5 the length of what follows, up to the next prefix op or
//               the end, plus d; 6 MAX_FRAME_LEN + d; 7 the next 4 bytes.
// The stream stops growing at kExpandedLimit; a prefix still open then
// counts what was written.
std::vector<std::uint8_t> expand(std::span<const std::uint8_t> recipe) {
  std::vector<std::uint8_t> out;
  std::size_t at = 0;
  const auto next = [&]() -> std::uint8_t { return at < recipe.size() ? recipe[at++] : 0; };
  const auto take = [&](std::size_t n) {
    const auto piece = recipe.subspan(at, std::min(n, recipe.size() - at));
    at += piece.size();
    return piece;
  };
  const auto put_prefix = [&](std::size_t where, std::uint32_t length) {
    for (int i = 0; i < 4; ++i) out[where + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  };
  // The prefix that counts what follows it, and its allowance.
  std::optional<std::size_t> open_prefix;
  std::int64_t open_delta = 0;
  const auto close_prefix = [&] {
    if (!open_prefix) return;
    const auto counted = static_cast<std::int64_t>(out.size() - *open_prefix - FRAME_PREFIX_LEN);
    put_prefix(*open_prefix,
               static_cast<std::uint32_t>(std::max<std::int64_t>(0, counted + open_delta)));
    open_prefix.reset();
  };
  while (at < recipe.size() && out.size() < kExpandedLimit) {
    const std::uint8_t c = next();
    if (c < 0x80) {
      const auto piece = take(std::size_t{c} + 1);
      out.insert(out.end(), piece.begin(),
                 piece.begin() + static_cast<std::ptrdiff_t>(
                                     std::min(piece.size(), kExpandedLimit - out.size())));
    } else if (c < 0xc0) {
      const auto unit = take(std::size_t{c & 0x3fu} + 1);
      std::size_t times = 1 + ((std::size_t{next()} << 16) | (std::size_t{next()} << 8) | next());
      if (unit.empty()) continue;
      times = std::min(times, (kExpandedLimit - out.size()) / unit.size());
      if (times == 0) continue;
      // One copy of the unit, then doubling copies: a few dozen memcpy calls
      // for 16 MiB, not one insert per unit.
      const std::size_t start = out.size();
      const std::size_t total = times * unit.size();
      out.resize(start + total);
      std::copy(unit.begin(), unit.end(), out.begin() + static_cast<std::ptrdiff_t>(start));
      for (std::size_t done = unit.size(); done < total;) {
        const std::size_t n = std::min(done, total - done);
        std::memcpy(out.data() + start + done, out.data() + start, n);
        done += n;
      }
    } else {
      close_prefix();
      const std::int64_t delta = static_cast<std::int64_t>(c & 7) - 4;
      const std::size_t where = out.size();
      out.resize(where + FRAME_PREFIX_LEN);
      switch ((c >> 3) & 7) {
        case 6:
          put_prefix(where,
                     static_cast<std::uint32_t>(static_cast<std::int64_t>(MAX_FRAME_LEN) + delta));
          break;
        case 7: {
          const auto given = take(4);
          std::uint32_t length = 0;
          for (const std::uint8_t b : given) length = (length << 8) | b;
          put_prefix(where, length);
          break;
        }
        default:
          open_prefix = where;
          open_delta = delta;
          break;
      }
    }
  }
  close_prefix();
  return out;
}

// ---- The oracle --------------------------------------------------------------

std::uint32_t prefix_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

void require_error(const Result<Envelope>& got, IoErrorKind kind, const std::string& text) {
  require(!got.has_value(), "read_frame fails", text);
  require(got.error().kind() == kind, "read_frame fails with the predicted kind",
          got.error().debug_text());
  require(got.error().text() == text, "read_frame fails with the predicted text",
          got.error().debug_text() + " (want: " + text + ")");
}

void require_written_reads_back(const Envelope& envelope) {
  StringSink sink;
  require(codec::write_frame(sink, envelope).has_value(), "a decoded envelope is written");
  StringSource source{sink.bytes};
  auto back = codec::read_frame(source);
  require(back.has_value() && *back == envelope, "a written envelope reads back equal");
  require(source.bytes.empty(), "reading back takes the whole written frame");
}

constexpr std::size_t kRoundTripLimit = std::size_t{1} << 20;

// check_next_frame: one read_frame call; false once it has failed (as it
// must have) and the reading stops.
bool check_next_frame(PatternStream& stream, std::span<const std::uint8_t> bytes) {
  const std::size_t start = stream.pos();
  const std::size_t left = bytes.size() - start;
  const std::optional<std::uint32_t> announced =
      left >= FRAME_PREFIX_LEN ? std::optional(prefix_at(bytes, start)) : std::nullopt;

  std::size_t body_end = start;
  if (announced && *announced <= MAX_FRAME_LEN) {
    body_end += FRAME_PREFIX_LEN + std::min<std::size_t>(*announced, left - FRAME_PREFIX_LEN);
  }
  stream.begin_frame(body_end);

  g_log = AllocationLog{};
  g_log.announced = announced.value_or(0);
  g_log.tracking = true;
  const Result<Envelope> got = codec::read_frame(stream);
  g_log.tracking = false;

  if (!got) {
    require(got.error().kind() != IoErrorKind::Interrupted, "Interrupted never comes out");
    require(!got.error().text().empty(), "a read error has a text");
  }
  if (stream.was_reset()) {
    require_error(got, IoErrorKind::ConnectionReset, PatternStream::reset_error().text());
    return false;
  }
  if (!announced) {
    require_error(got, IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
    return false;
  }
  const std::size_t length = *announced;
  if (length > MAX_FRAME_LEN) {
    require_error(got, IoErrorKind::InvalidData,
                  "frame too large: " + std::to_string(length) + " bytes");
    require(stream.pos() == start + FRAME_PREFIX_LEN, "a refused body is left unread");
    require(!g_log.body_buffer_seen && g_log.largest_other <= kSlack,
            "a refused length allocates no body");
    return false;
  }
  require(g_log.body_buffer_seen || length == 0, "the body buffer is allocated at its length");
  const std::size_t readable = std::min(length, left - FRAME_PREFIX_LEN);
  require(g_log.largest_other <= kPerByte * readable + kSlack,
          "no allocation beyond the bound of the bytes read",
          std::to_string(g_log.largest_other) + " bytes for " + std::to_string(readable));
  require(g_log.total_other <= kTotalPerByte * readable + kTotalSlack,
          "no more allocated in all than the bound of the bytes read",
          std::to_string(g_log.total_other) + " bytes for " + std::to_string(readable));
  if (left - FRAME_PREFIX_LEN < length) {
    require_error(got, IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
    return false;
  }

  const std::string_view body(reinterpret_cast<const char*>(bytes.data() + start + 4), length);
  const auto want = json::from_text<Envelope>(body);
  require(stream.pos() == start + FRAME_PREFIX_LEN + length,
          "a whole frame leaves the stream at the next frame");
  if (!want) {
    require_error(got, IoErrorKind::InvalidData, want.error().text());
    const auto* carried = got.error().carried();
    require(carried != nullptr && std::holds_alternative<json::Error>(*carried) &&
                std::get<json::Error>(*carried) == want.error(),
            "a bad body's error carries the decoder's error");
    return false;
  }
  require(got.has_value(), "a well-formed frame is read",
          got ? std::string() : got.error().debug_text());
  require(*got == *want, "the frame's envelope is the body's envelope");
  // Writing and reading back a body of many megabytes checks nothing a
  // smaller one does not, at twice the cost of the frame itself.
  if (length <= kRoundTripLimit) require_written_reads_back(*got);
  return true;
}

}  // namespace
}  // namespace qor::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qor::fuzz::require(
      __sanitizer_install_malloc_and_free_hooks(qor::fuzz::on_malloc, qor::fuzz::on_free) != 0,
      "the allocation hooks are installed");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qor::fuzz;
  if (size == 0) return 0;
  const std::size_t pattern_len = std::min<std::size_t>((data[0] & 7) + 1, size - 1);
  const std::span<const std::uint8_t> pattern(data + 1, pattern_len);
  const std::span<const std::uint8_t> rest(data + 1 + pattern_len, size - 1 - pattern_len);
  std::vector<std::uint8_t> expanded;
  if (data[0] & 0x80) expanded = expand(rest);
  const std::span<const std::uint8_t> bytes = (data[0] & 0x80) ? std::span(expanded) : rest;
  PatternStream stream(pattern, bytes);
  while (check_next_frame(stream, bytes)) {
  }
  return 0;
}
