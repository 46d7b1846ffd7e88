// Frames spelled out byte by byte, for tests that put raw bytes on a stream:
// the 4-byte big-endian length prefix built by shifts, independently of the
// codec under test.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wire {

// prefix: the four bytes announcing a body of `length` bytes.
inline std::string prefix(std::uint32_t length) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(length >> shift));
  return out;
}

// frame: `body` behind its prefix.
inline std::string frame(std::string_view body) {
  return prefix(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

}  // namespace wire
