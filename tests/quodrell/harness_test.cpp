// The harness seen from outside: quodrell_harness_selftest runs one fake test
// per case, and each case checks the exit status and what reached the real
// standard output and error.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

// Declared so that posix_spawn can hand the child this process's own environment unchanged.
extern char** environ;

namespace {

// status is the child's exit status, or -1 when it could not be spawned or did not exit normally;
// out and err hold everything it wrote to descriptors 1 and 2.
struct RunResult {
  int status;
  std::string out;
  std::string err;
};

// pread reads at an explicit offset, starting at bytes.size(), because the child's dup2 copies
// share this descriptor's file offset, and the child's writes leave that offset at the end.
// Reading stops at end of file or at an error other than EINTR, and returns what was read so far.
std::string read_whole(int fd) {
  std::string bytes;
  std::array<char, 4096> chunk;
  for (;;) {
    const ssize_t got = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(bytes.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return bytes;
    bytes.append(chunk.data(), static_cast<std::size_t>(got));
  }
}

// run_selftest: runs the fake-test program with `args`; its standard output
// and error go to two anonymous files, read back once it has exited.
RunResult run_selftest(const std::vector<std::string>& args) {
  // argv points into the strings that argv_text owns, so argv_text must outlive the spawn. The
  // list starts with the program path, then the case's arguments, and ends with nullptr, as exec
  // expects.
  std::vector<std::string> argv_text{QUODRELL_SELFTEST_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // MFD_CLOEXEC closes these descriptors in the child at exec. The dup2 copies on 1 and 2 do not
  // carry that flag, so the child keeps only its standard output and error.
  const int out = ::memfd_create("selftest-stdout", MFD_CLOEXEC);
  const int err = ::memfd_create("selftest-stderr", MFD_CLOEXEC);
  // EXPECT rather than ASSERT, because GoogleTest's ASSERT can return only from a void function;
  // the failure is recorded and the run goes on.
  EXPECT_GE(out, 0) << std::strerror(errno);
  EXPECT_GE(err, 0) << std::strerror(errno);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  pid_t child = -1;
  // posix_spawn returns its error number instead of setting errno, which is why the failure
  // message below is built from spawned.
  const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);

  // status stays -1 if the spawn fails or the child ends by a signal, so the case's status
  // expectation then fails as well.
  RunResult result{-1, {}, {}};
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawn " << argv[0] << ": " << std::strerror(spawned);
  } else {
    int wait_status = 0;
    // Retries only when interrupted; the loop has no body.
    while (::waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
    }
    // WIFEXITED is false when a signal ended the child, for example a crash; the raw wait status
    // is then reported.
    if (WIFEXITED(wait_status)) {
      result.status = WEXITSTATUS(wait_status);
    } else {
      ADD_FAILURE() << "the fake-test program did not exit normally (wait status " << wait_status
                    << ")";
    }
  }
  // Read only after the child has exited, so all of its output is already in the files; after a
  // failed spawn both strings come back empty.
  result.out = read_whole(out);
  result.err = read_whole(err);
  ::close(out);
  ::close(err);
  return result;
}

// what labels the case in failure traces, and args follow the program path. Each *_has string must
// occur somewhere in that stream and each *_lacks string must not; order is not checked.
struct HarnessCase {
  const char* what;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> out_has;
  std::vector<std::string> out_lacks;
  std::vector<std::string> err_has;
  std::vector<std::string> err_lacks;
};

// The fake tests write their text followed by " on stdout\n" or " on stderr\n", so each constant
// matches exactly one stream.
const std::string PASSING_OUT = "chatter of a passing test on stdout\n";
const std::string PASSING_ERR = "chatter of a passing test on stderr\n";
const std::string FAILING_OUT = "chatter of a failing test on stdout\n";
const std::string FAILING_ERR = "chatter of a failing test on stderr\n";

// The expected statuses 0, 101 and 2 are EXIT_TESTS_PASSED, EXIT_TESTS_FAILED and EXIT_USAGE. The
// thread-name case expects "names_its_threa", the first 15 bytes of the 31-byte test name.
TEST(Harness, RunsFakeTestsAsTheCommandLineAsks) {
  const std::vector<HarnessCase> cases = {
      {"a passing test's output stays captured; the report is not",
       {"--gtest_filter=integration.passes_while_printing"},
       0,
       {"[ RUN      ] integration.passes_while_printing\n", "[  PASSED  ] 1 test.\n"},
       {PASSING_OUT},
       {},
       {PASSING_ERR}},
      {"--nocapture lets the output through, wherever the flag stands",
       {"--nocapture", "--gtest_filter=integration.passes_while_printing"},
       0,
       {PASSING_OUT, "[  PASSED  ] 1 test.\n"},
       {},
       {PASSING_ERR},
       {}},
      {"a stop fails with its message, and the captured output is shown on its own stream",
       {"--gtest_filter=integration.stops_with_a_message"},
       101,
       {"---- stops_with_a_message stdout ----\n" + FAILING_OUT,
        "tests/quodrell/harness_selftest_fakes.cpp:", "Failure\nFailed\nthe fake step: its cause\n",
        "[  FAILED  ] integration.stops_with_a_message"},
       {FAILING_ERR},
       {"---- stops_with_a_message stderr ----\n" + FAILING_ERR},
       {FAILING_OUT}},
      {"an exception of no standard type still fails, with a fixed text",
       {"--gtest_filter=integration.throws_a_foreign_exception"},
       101,
       {"Failure\nFailed\nthe test threw an exception that is not a std::exception\n"},
       {},
       {},
       {}},
      {"the body runs on a thread named after the test, cut to 15 bytes",
       {"--gtest_filter=integration.names_its_thread_after_the_test", "--nocapture"},
       0,
       {"thread name: names_its_threa\n", "[  PASSED  ] 1 test.\n"},
       {},
       {},
       {}},
      {"a should-fail test that returns fails; an ignored one is skipped, unrun",
       {"--gtest_filter=integration.returns_though_it_should_fail:integration.is_ignored"},
       101,
       {"Failure\nFailed\nthe test returned normally, but it should have failed\n",
        "waits for a real broker\n", "[  SKIPPED ] integration.is_ignored"},
       {"an ignored test: was run"},
       {},
       {}},
      {"an argument the harness does not know is refused",
       {"--nocaptur"},
       2,
       {},
       {"[ RUN      ]"},
       {"unrecognised argument '--nocaptur'"},
       {}},
  };

  // Each case starts a process of its own, so output cannot carry from one case into the next.
  // Each trace attaches the case's label and then its full output to any failure inside the loop.
  for (const HarnessCase& c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult run = run_selftest(c.args);
    SCOPED_TRACE("stdout:\n" + run.out + "\nstderr:\n" + run.err);
    EXPECT_EQ(run.status, c.status);
    for (const std::string& text : c.out_has) {
      EXPECT_NE(run.out.find(text), std::string::npos) << "stdout lacks: " << text;
    }
    for (const std::string& text : c.out_lacks) {
      EXPECT_EQ(run.out.find(text), std::string::npos) << "stdout has: " << text;
    }
    for (const std::string& text : c.err_has) {
      EXPECT_NE(run.err.find(text), std::string::npos) << "stderr lacks: " << text;
    }
    for (const std::string& text : c.err_lacks) {
      EXPECT_EQ(run.err.find(text), std::string::npos) << "stderr has: " << text;
    }
  }
}

}  // namespace
