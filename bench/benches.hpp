// The benchmark families, each registered by its own file, and the small
// socket helpers they share.
//
// Every helper runs on the calling thread and blocks; a failure stops the
// benchmark with an exception (a benchmark that measured a broken path must
// not report a figure).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "qor/local_socket.hpp"

namespace qor_bench {

void register_json_benchmarks();
void register_hostile_benchmarks();
void register_codec_benchmarks();
void register_brain_benchmarks();
void register_base64_benchmarks();
void register_memory_benchmarks();

[[noreturn]] void fail(std::string_view what);

// stream_pair: the two ends of a connected socketpair(AF_UNIX, SOCK_STREAM),
// the same kind of socket the library's names connect.
std::pair<qor::IpcStream, qor::IpcStream> stream_pair();

// Raw transfers over any stream with the library's read/write: every byte,
// or false at end of stream or on an error.
// transfer_all: repeats `step` (one read or write) until `bytes` is used up.
template <class Byte, class Step>
bool transfer_all(std::span<Byte> bytes, Step step) {
  while (!bytes.empty()) {
    auto n = step(bytes);
    if (!n) {
      if (n.error().kind() == qor::IoErrorKind::Interrupted) continue;
      return false;
    }
    if (*n == 0) return false;
    bytes = bytes.subspan(*n);
  }
  return true;
}

template <class S>
bool write_all(S& s, std::span<const std::uint8_t> bytes) {
  return transfer_all(bytes, [&](std::span<const std::uint8_t> rest) { return s.write(rest); });
}

template <class S>
bool write_all(S& s, std::string_view bytes) {
  return write_all(s, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

template <class S>
bool read_exact(S& s, std::span<std::uint8_t> bytes) {
  return transfer_all(bytes, [&](std::span<std::uint8_t> rest) { return s.read(rest); });
}

inline std::uint32_t prefix_length(const std::uint8_t (&prefix)[4]) {
  return std::uint32_t{prefix[0]} << 24 | std::uint32_t{prefix[1]} << 16 |
         std::uint32_t{prefix[2]} << 8 | std::uint32_t{prefix[3]};
}

// read_raw_frame: one frame: its length into `length`, its body into the
// front of `body`; false at end of stream, on an error, or when the body does
// not fit.
template <class S>
bool read_raw_frame(S& s, std::span<std::uint8_t> body, std::uint32_t& length) {
  std::uint8_t prefix[4];
  if (!read_exact(s, prefix)) return false;
  length = prefix_length(prefix);
  if (length > body.size()) return false;
  return read_exact(s, body.first(length));
}

}  // namespace qor_bench
