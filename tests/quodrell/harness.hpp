// The test harness of quodrell: a static list of test entries run under
// GoogleTest.
//
// harness_main owns nothing but the run: it registers every entry with
// GoogleTest, parses the command line (GoogleTest's own flags plus
// --nocapture), and runs each enabled entry on a fresh thread named after the
// test (the name cut to the 15 bytes the OS allows). While a body runs, file
// descriptors 1 and 2 are redirected into anonymous files, so whatever any
// thread of the process writes in that time is captured; it is shown on the
// real standard output and error only when the test fails. --nocapture leaves
// the descriptors alone, so output appears as it is written.
//
// A body passes by returning. It fails by throwing: a qor::ThreadStop or any
// other std::exception fails with its what(), anything else with a fixed
// text. The failure is reported through GoogleTest after the descriptors are
// restored, so GoogleTest's own report is never captured.
//
// harness_main is called once, from main, on the main thread; it returns
// EXIT_TESTS_PASSED when every test passed and EXIT_TESTS_FAILED when one
// failed, and main returns that status.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quodrell {

inline constexpr int EXIT_TESTS_PASSED = 0;
inline constexpr int EXIT_TESTS_FAILED = 101;
// A command line the harness does not understand.
inline constexpr int EXIT_USAGE = 2;

// Where a test function's name stands in its source file (1-based lines and
// columns; the end column is one past the name's last character).
struct SourceSpan {
  std::uint32_t start_line;
  std::uint32_t start_column;
  std::uint32_t end_line;
  std::uint32_t end_column;
};

// Whether a test is expected to fail. Yes turns the outcome around: the test
// passes only when its body fails.
enum class ShouldFail : std::uint8_t { No, Yes };

enum class TestKind : std::uint8_t { Unit, Integration };

// One test as the program's static list holds it.
struct TestEntry {
  std::string_view name;
  std::string_view source_file;
  SourceSpan span;
  // An ignored test is reported as skipped, with its message if it has one.
  bool ignored;
  std::optional<std::string_view> ignore_message;
  ShouldFail should_fail;
  // A compile-fail or no-run test is only built, never run: it is skipped.
  bool compile_fail;
  bool no_run;
  TestKind kind;
  void (*run)();
};

// harness_main: runs `tests` as the command line asks (see the file comment)
// and returns the process's exit status.
int harness_main(int argc, char** argv, std::span<const TestEntry> tests);

}  // namespace quodrell
