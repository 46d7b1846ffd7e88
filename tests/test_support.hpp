// Helpers the unit tests share: expecting an IoError of a kind and text,
// socket names that no other test, run or process uses, the path of this
// test binary, and json::Position in GoogleTest's failure messages.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <ostream>
#include <string>
#include <string_view>

#include "qor/io_error.hpp"
#include "qor/json/error.hpp"

namespace qor::test {

// expect_error: `result` failed with `kind` and exactly `text`.
template <class T>
void expect_error(const Result<T>& result, IoErrorKind kind, std::string_view text) {
  ASSERT_FALSE(result.has_value()) << "expected " << kind_name(kind) << ": " << text;
  EXPECT_EQ(kind_name(result.error().kind()), kind_name(kind));
  EXPECT_EQ(result.error().text(), text);
}

// unique_name: "<prefix>-<pid>-<n>", n counting up from 0 in this process.
inline std::string unique_name(std::string_view prefix) {
  static std::atomic<int> counter{0};
  return std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// this_binary: the path of this test's executable, for a test that starts
// it again in a child process. Not "/proc/self/exe" itself: under valgrind
// that names valgrind, while readlink of it gives the program valgrind runs.
// "" when it cannot be read.
inline const std::string& this_binary() {
  static const std::string path = [] {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    return n > 0 && static_cast<std::size_t>(n) < sizeof buf
               ? std::string(buf, static_cast<std::size_t>(n))
               : std::string();
  }();
  return path;
}

}  // namespace qor::test

namespace qor::json {
inline void PrintTo(const Position& p, std::ostream* os) {
  *os << "line " << p.line << " column " << p.column;
}
}  // namespace qor::json
