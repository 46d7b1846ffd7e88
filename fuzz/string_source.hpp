// StringSource: a byte stream over a string, as the codec reads one: each
// read takes as much as the buffer holds, and the end of the string is the
// end of the stream. For the fuzz targets that feed the codec.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "qor/io_error.hpp"

namespace qor::fuzz {

struct StringSource {
  std::string_view bytes;
  Result<std::size_t> read(std::span<std::uint8_t> b) {
    const std::size_t n = std::min(b.size(), bytes.size());
    std::copy_n(bytes.data(), n, b.data());
    bytes.remove_prefix(n);
    return n;
  }
};

}  // namespace qor::fuzz
