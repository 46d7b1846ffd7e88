// Helpers shared by the fuzz targets.
//
// require() turns a broken property into a finding: it names the property on
// standard error and aborts, so libFuzzer keeps the input as a crash artifact
// and the run fails. Every target checks what its code promises, not only that
// it does not crash.
//
// Single-threaded: libFuzzer calls each target on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace qor::fuzz {

[[noreturn]] inline void violated(std::string_view property, std::string_view detail) {
  std::fprintf(stderr, "\nproperty violated: %.*s\n", static_cast<int>(property.size()),
               property.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

inline void require(bool ok, std::string_view property, std::string_view detail = {}) {
  if (!ok) violated(property, detail);
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) noexcept {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace qor::fuzz
