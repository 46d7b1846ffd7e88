// quodrell_harness_selftest: fake tests run by the harness, so that
// harness_test can watch the harness from outside the process. A run picks
// one fake with --gtest_filter=integration.<name>.
#include <pthread.h>

#include <array>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "harness.hpp"
#include "qor/io_error.hpp"

namespace {

using quodrell::ShouldFail;
using quodrell::TestEntry;
using quodrell::TestKind;

constexpr std::string_view kThreadNameTest = "names_its_thread_after_the_test";

// Writes through iostreams and then through buffered stdio, so a harness that
// forgets to flush at the end of its capture lets the stdout text escape.
// (The other order would hide that: std::cerr flushes stdout before writing.)
void print_to_both_streams(std::string_view what) {
  std::cerr << what << " on stderr\n";
  std::printf("%.*s on stdout\n", static_cast<int>(what.size()), what.data());
}

void passes_while_printing() { print_to_both_streams("chatter of a passing test"); }

void stops_with_a_message() {
  print_to_both_streams("chatter of a failing test");
  qor::stop_thread("the fake step", "its cause");
}

void throws_a_foreign_exception() { throw 42; }

void names_its_thread_after_the_test() {
  std::array<char, 64> name{};
  if (::pthread_getname_np(::pthread_self(), name.data(), name.size()) != 0) {
    qor::stop_thread("read the thread's name", "pthread_getname_np failed");
  }
  std::printf("thread name: %s\n", name.data());
  const std::string expected(kThreadNameTest.substr(0, 15));
  if (name.data() != expected) qor::stop_thread("thread named after the test", name.data());
}

void returns_though_it_should_fail() {}

void is_ignored() { qor::stop_thread("an ignored test", "was run"); }

constexpr TestEntry fake(std::string_view name, void (*run)(), std::uint32_t line) {
  return TestEntry{
      .name = name,
      .source_file = "tests/quodrell/harness_selftest_fakes.cpp",
      .span = {line, 1, line, 1},
      .ignored = false,
      .ignore_message = std::nullopt,
      .should_fail = ShouldFail::No,
      .compile_fail = false,
      .no_run = false,
      .kind = TestKind::Integration,
      .run = run,
  };
}

constexpr TestEntry expected_to_fail(TestEntry entry) {
  entry.should_fail = ShouldFail::Yes;
  return entry;
}

constexpr TestEntry ignored(TestEntry entry, std::string_view message) {
  entry.ignored = true;
  entry.ignore_message = message;
  return entry;
}

constexpr std::array kFakes = {
    fake("passes_while_printing", &passes_while_printing, __LINE__),
    fake("stops_with_a_message", &stops_with_a_message, __LINE__),
    fake("throws_a_foreign_exception", &throws_a_foreign_exception, __LINE__),
    fake(kThreadNameTest, &names_its_thread_after_the_test, __LINE__),
    expected_to_fail(
        fake("returns_though_it_should_fail", &returns_though_it_should_fail, __LINE__)),
    ignored(fake("is_ignored", &is_ignored, __LINE__), "waits for a real broker"),
};

}  // namespace

int main(int argc, char** argv) { return quodrell::harness_main(argc, argv, kFakes); }
