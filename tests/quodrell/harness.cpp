/*
 * Runs a table of TestEntry records as GoogleTest tests. harness_main removes --nocapture, passes
 * the other arguments to InitGoogleTest, registers one EntryTest per entry under "unit" or
 * "integration", and runs them. Each EntryTest skips ignored and build-only entries. Otherwise it
 * may send stdout and stderr into anonymous memory files, then runs the body on its own thread
 * named after the test. A thrown exception, or a normal return where failure was expected, is
 * reported at the entry's file and line, with the captured output shown only then.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <expected>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "qor/io_error.hpp"

namespace quodrell {
namespace {

// Linux keeps 16 bytes of a thread's name, the terminator included.
constexpr std::size_t kThreadNameMax = 15;

constexpr std::string_view kNocaptureFlag = "--nocapture";

// write may take only part of the bytes, so the loop goes on from where it stopped. An interrupted
// call is retried, and any other error returns with its errno.
[[nodiscard]] qor::Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(qor::IoError::os(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// read_whole: everything written to `fd` so far, from its first byte.
[[nodiscard]] qor::Result<std::string> read_whole(int fd) {
  std::string bytes;
  std::array<char, 4096> chunk;
  for (;;) {
    // Reads at an explicit offset equal to the bytes gathered so far. That starts at the first
    // byte whatever the file position is after the writes, and the loop ends at the first
    // zero-length read.
    const ssize_t got = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(bytes.size()));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(qor::IoError::os(errno));
    }
    if (got == 0) return bytes;
    bytes.append(chunk.data(), static_cast<std::size_t>(got));
  }
}

// One standard descriptor sent into an anonymous file, and the duplicate of
// the original that puts it back.
class Redirect {
 public:
  // The saved duplicate is placed at descriptor 3 or above, so it never takes a standard slot.
  // Each failure closes whatever was opened before it, and errno is copied first because close can
  // change it.
  [[nodiscard]] static qor::Result<Redirect> start(int target, const char* file_name) {
    const int file = ::memfd_create(file_name, MFD_CLOEXEC);
    if (file < 0) return std::unexpected(qor::IoError::os(errno));
    const int saved = ::fcntl(target, F_DUPFD_CLOEXEC, 3);
    if (saved < 0) {
      const int code = errno;
      ::close(file);
      return std::unexpected(qor::IoError::os(code));
    }
    if (::dup2(file, target) < 0) {
      const int code = errno;
      ::close(saved);
      ::close(file);
      return std::unexpected(qor::IoError::os(code));
    }
    return Redirect(target, saved, file);
  }

  // The moved-from object is left holding -1 descriptors, so its destructor does not restore a
  // second time.
  Redirect(Redirect&& other) noexcept
      : target_(other.target_),
        saved_(std::exchange(other.saved_, -1)),
        file_(std::exchange(other.file_, -1)) {}
  Redirect& operator=(Redirect&&) = delete;
  // Restores only when finish has not already run, and drops that result.
  ~Redirect() {
    if (saved_ >= 0) (void)finish();
  }

  // finish: puts the original descriptor back and returns what was written.
  [[nodiscard]] qor::Result<std::string> finish() {
    // errno is read straight after dup2, before close and the reads can overwrite it. The capture
    // is still read and both descriptors are closed even when restoring failed.
    const bool restored = ::dup2(saved_, target_) >= 0;
    const int restore_error = errno;
    ::close(std::exchange(saved_, -1));
    qor::Result<std::string> captured = read_whole(file_);
    ::close(std::exchange(file_, -1));
    if (!restored) return std::unexpected(qor::IoError::os(restore_error));
    return captured;
  }

 private:
  Redirect(int target, int saved, int file) : target_(target), saved_(saved), file_(file) {}

  int target_;
  int saved_;
  int file_;
};

struct CapturedOutput {
  std::string out;
  std::string err;
};

// Standard output and error captured together. Buffered stdio is flushed on
// both sides of the switch, so text written before the capture is not caught
// in it and text written during the capture does not leak out after it.
class OutputCapture {
 public:
  // Output written before the switch is flushed first. If redirecting stderr fails, the stdout
  // Redirect held in out is destroyed on return, and its destructor puts stdout back.
  [[nodiscard]] static qor::Result<OutputCapture> start() {
    flush_stdio();
    qor::Result<Redirect> out = Redirect::start(STDOUT_FILENO, "quodrell-stdout");
    if (!out) return std::unexpected(std::move(out.error()));
    qor::Result<Redirect> err = Redirect::start(STDERR_FILENO, "quodrell-stderr");
    if (!err) return std::unexpected(std::move(err.error()));
    return OutputCapture(std::move(*out), std::move(*err));
  }

  // finish: restores both descriptors and returns what was written to them.
  [[nodiscard]] qor::Result<CapturedOutput> finish() {
    // Flushing first moves buffered text into the memory files before they are read. stderr is
    // restored before stdout, the reverse of start. Both are always finished, and stdout's error
    // is reported first.
    flush_stdio();
    qor::Result<std::string> err = err_.finish();
    qor::Result<std::string> out = out_.finish();
    if (!out) return std::unexpected(std::move(out.error()));
    if (!err) return std::unexpected(std::move(err.error()));
    return CapturedOutput{std::move(*out), std::move(*err)};
  }

 private:
  OutputCapture(Redirect out, Redirect err) : out_(std::move(out)), err_(std::move(err)) {}

  static void flush_stdio() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
  }

  // out_ is declared before err_, so if finish is never called the destructors restore stderr
  // first and then stdout.
  Redirect out_;
  Redirect err_;
};

void name_this_thread(std::string_view test_name) {
  // Truncates the name to 15 characters, so a long test name is cut rather than refused.
  const std::string name(test_name.substr(0, kThreadNameMax));
  // A name the OS refuses leaves the thread with its inherited one; the test
  // itself does not depend on it.
  (void)::pthread_setname_np(::pthread_self(), name.c_str());
}

// run_body: the body's failure message, or nothing when it returned.
std::optional<std::string> run_body(void (*run)()) {
  try {
    run();
    return std::nullopt;
  } catch (const std::exception& failure) {
    // qor::ThreadStop lands here too: its what() is the stop's message.
    return failure.what();
  } catch (...) {
    return "the test threw an exception that is not a std::exception";
  }
}

// failure is written by the new thread and read only after join, which orders the two. If
// std::thread cannot start, it throws system_error, and that becomes the test's failure message.
std::optional<std::string> run_on_named_thread(const TestEntry& entry) {
  std::optional<std::string> failure;
  try {
    std::thread thread([&entry, &failure] {
      name_this_thread(entry.name);
      failure = run_body(entry.run);
    });
    thread.join();
  } catch (const std::system_error& error) {
    return std::string("harness: cannot start the test thread: ") + error.what();
  }
  return failure;
}

void show_captured(int fd, std::string_view test_name, std::string_view stream,
                   std::string_view bytes) {
  // Empty output prints nothing. Otherwise the bytes follow a "---- name stream ----" header line,
  // and a final newline is added when missing.
  if (bytes.empty()) return;
  std::string text = "---- ";
  text += test_name;
  text += ' ';
  text += stream;
  text += " ----\n";
  text += bytes;
  if (text.back() != '\n') text += '\n';
  // Showing the output is best effort; the failure itself is reported anyway.
  (void)write_all(fd, text);
}

class EntryTest : public testing::Test {
 public:
  EntryTest(const TestEntry& entry, bool capture) : entry_(entry), capture_(capture) {}

  // Skips come first, so an ignored or build-only entry never captures output or starts a thread.
  void TestBody() override {
    if (entry_.ignored) {
      GTEST_SKIP() << entry_.ignore_message.value_or("ignored");
    }
    if (entry_.compile_fail || entry_.no_run) {
      GTEST_SKIP() << "built, not run";
    }

    std::optional<OutputCapture> capture;
    if (capture_) {
      qor::Result<OutputCapture> started = OutputCapture::start();
      if (!started) {
        report("harness: cannot capture the test's output: " + started.error().debug_text());
        return;
      }
      capture.emplace(std::move(*started));
    }

    const std::optional<std::string> failure = run_on_named_thread(entry_);

    CapturedOutput output;
    if (capture) {
      qor::Result<CapturedOutput> captured = capture->finish();
      if (!captured) {
        report("harness: cannot restore standard output: " + captured.error().debug_text());
        return;
      }
      output = std::move(*captured);
    }

    std::optional<std::string> verdict;
    // With ShouldFail::No the body's failure is the verdict. With Yes a failure is the expected
    // outcome and passes, while a normal return becomes the verdict.
    switch (entry_.should_fail) {
      case ShouldFail::No:
        verdict = failure;
        break;
      case ShouldFail::Yes:
        if (!failure) verdict = "the test returned normally, but it should have failed";
        break;
    }
    // Captured output is shown only for a failing test and is dropped otherwise. With capture off,
    // output stays empty and nothing extra is printed.
    if (!verdict) return;
    show_captured(STDOUT_FILENO, entry_.name, "stdout", output.out);
    show_captured(STDERR_FILENO, entry_.name, "stderr", output.err);
    report(*verdict);
  }

 private:
  // The failure is placed at the entry's own source file and start line, not at this harness.
  void report(const std::string& message) const {
    const std::string file(entry_.source_file);
    ADD_FAILURE_AT(file.c_str(), static_cast<int>(entry_.span.start_line)) << message;
  }

  // Refers into the span given to harness_main, which stays alive while RUN_ALL_TESTS runs inside
  // that call.
  const TestEntry& entry_;
  bool capture_;
};

const char* suite_name(TestKind kind) {
  switch (kind) {
    case TestKind::Unit:
      return "unit";
    case TestKind::Integration:
      return "integration";
  }
  // Reached only for a value outside the two named enumerators.
  return "unknown";
}

void register_entries(std::span<const TestEntry> tests, bool capture) {
  for (const TestEntry& entry : tests) {
    const std::string name(entry.name);
    const std::string file(entry.source_file);
    // The factory captures the entry by reference and makes a new EntryTest each time GoogleTest
    // runs this test.
    testing::RegisterTest(
        suite_name(entry.kind), name.c_str(), nullptr, nullptr, file.c_str(),
        static_cast<int>(entry.span.start_line),
        [&entry, capture]() -> testing::Test* { return new EntryTest(entry, capture); });
  }
}

bool asks_for_help(const std::vector<char*>& args) {
  // Scans the list before InitGoogleTest handles it, and stops at the end or at a null entry.
  for (std::size_t i = 1; i < args.size() && args[i] != nullptr; ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h" || arg == "-?" || arg == "/?") return true;
  }
  return false;
}

}  // namespace

int harness_main(int argc, char** argv, std::span<const TestEntry> tests) {
  bool capture = true;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    // Every --nocapture after the program name is removed, so GoogleTest never sees it.
    if (i > 0 && argv[i] == kNocaptureFlag) {
      capture = false;
    } else {
      args.push_back(argv[i]);
    }
  }
  const bool help = asks_for_help(args);
  // A null end marker is appended, following the argv convention. remaining counts the arguments
  // without it.
  args.push_back(nullptr);

  int remaining = static_cast<int>(args.size()) - 1;
  // InitGoogleTest removes the flags it recognises and lowers remaining to match.
  testing::InitGoogleTest(&remaining, args.data());
  // Adds a note about --nocapture after GoogleTest's own flag handling, then exits without running
  // any test.
  if (help) {
    std::printf(
        "\nThis program's own flag:\n  %s\n      Let the tests write to the terminal as they"
        " run, instead of capturing their output.\n",
        kNocaptureFlag.data());
    return EXIT_TESTS_PASSED;
  }
  // Anything left after the program name was not recognised. args[1] is the first such argument.
  if (remaining > 1) {
    std::fprintf(stderr, "%s: unrecognised argument '%s' (try --help)\n", args[0], args[1]);
    return EXIT_USAGE;
  }

  register_entries(tests, capture);
  // Any failing test makes RUN_ALL_TESTS return non-zero, which maps to EXIT_TESTS_FAILED.
  return RUN_ALL_TESTS() == 0 ? EXIT_TESTS_PASSED : EXIT_TESTS_FAILED;
}

}  // namespace quodrell
