// A test's other side in a child process: this test binary started again on
// the same test, with an environment variable naming what the child works on
// (a socket name). A fresh program rather than a fork, so the child may start
// threads whatever this process runs; started by its own path, so that under
// valgrind it is this binary again (run natively) and not valgrind.
//
// The child's standard input is /dev/null or a release socket from the parent,
// its standard output /dev/null, and its standard error and kChildReportFd
// the report pipe: the child writes its progress lines, then kChildOk or what
// went wrong, and the parent reads them. Every wait of the parent for the
// child ends by the patience it is given, counted from the start.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qor/io_error.hpp"
#include "test_support.hpp"

namespace qor::test {

inline constexpr int kChildReportFd = 9;
inline constexpr std::string_view kChildOk = "ok";

// report: in the child, one line to the parent, in one write.
inline void report(std::string_view line) {
  const std::string text = std::string(line) + "\n";
  while (::write(kChildReportFd, text.data(), text.size()) < 0 && errno == EINTR) {
  }
}

// run_as_child: in a child started by ChildProcess with `variable` set, runs
// `body` on the variable's value, reports kChildOk when it returns "" or else
// what it returns, and ends the process there (past gtest and the exit
// handlers, which want the standard streams). In the test process itself,
// where `variable` is not set, it returns at once.
template <class Body>
void run_as_child(const char* variable, Body body) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return;
  const std::string failure = body(std::string(value));
  report(failure.empty() ? kChildOk : failure);
  ::_exit(failure.empty() ? 0 : 1);
}

// ChildProcess: the current test run again in a child process with
// `variable`=`value` added to this process's environment. With
// Input::Release, the child's standard input is a socket from this process
// that release() writes one byte to and closes (a socket rather than a pipe,
// so that writing to a child that has died fails instead of raising
// SIGPIPE); else it is /dev/null.
// Killed and reaped on release if it is still running. Used by the test
// thread only.
class ChildProcess {
 public:
  enum class Input { DevNull, Release };

  ChildProcess(const char* variable, const std::string& value, std::chrono::milliseconds patience,
               Input input = Input::DevNull)
      : patience_(patience), deadline_(Clock::now() + patience) {
    if (this_binary().empty()) {
      ADD_FAILURE() << "readlink /proc/self/exe failed: no path to start this test binary";
      return;
    }
    int report_fds[2];
    if (::pipe2(report_fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2: " << IoError::os(errno).debug_text();
      return;
    }
    int release_fds[2] = {-1, -1};
    if (input == Input::Release &&
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, release_fds) != 0) {
      ADD_FAILURE() << "socketpair: " << IoError::os(errno).debug_text();
      ::close(report_fds[0]);
      ::close(report_fds[1]);
      return;
    }
    report_ = report_fds[0];
    release_ = release_fds[1];
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string filter =
        "--gtest_filter=" + std::string(test->test_suite_name()) + "." + test->name();
    std::string assignment = std::string(variable) + "=" + value;
    std::string program = this_binary();
    char* argv[] = {program.data(), filter.data(), nullptr};
    std::vector<char*> env;
    for (char** entry = environ; *entry != nullptr; ++entry) env.push_back(*entry);
    env.push_back(assignment.data());
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input == Input::Release) {
      posix_spawn_file_actions_adddup2(&actions, release_fds[0], STDIN_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, report_fds[1], STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, report_fds[1], kChildReportFd);
    const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(report_fds[1]);  // the report ends when the child's copies close
    if (release_fds[0] >= 0) ::close(release_fds[0]);
    if (spawned != 0) {
      pid_ = -1;
      ADD_FAILURE() << "posix_spawn: " << IoError::os(spawned).debug_text();
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (report_ >= 0) ::close(report_);
  }

  // await: true once the child has reported the line `line`; false when the
  // report ended or the patience ran out first.
  [[nodiscard]] bool await(std::string_view line) {
    return reported([line](std::string_view got) { return got == line; }).has_value();
  }

  // line_after: the rest of the first reported line that starts with
  // `prefix`, or nullopt when the report ended or the patience ran out first.
  [[nodiscard]] std::optional<std::string> line_after(std::string_view prefix) {
    const auto line = reported([prefix](std::string_view got) { return got.starts_with(prefix); });
    if (!line) return std::nullopt;
    return std::string(line->substr(prefix.size()));
  }

  // release: lets a child on a release socket go on: one byte, then the end
  // of its standard input. Does nothing after the first time or without one.
  void release() {
    if (release_ < 0) return;
    const char byte = 'r';
    (void)!::send(release_, &byte, 1, MSG_NOSIGNAL);
    ::close(release_);
    release_ = -1;
  }

  // succeeded: releases the child, waits for it to end (killing it when the
  // patience has run out) and tells whether it exited 0 after reporting
  // kChildOk.
  [[nodiscard]] bool succeeded() {
    release();
    while (read_some()) {
    }
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t reaped = 0;
    while ((reaped = ::waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < deadline_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (reaped != pid_) {
      text_ += "(killed: still running after " + std::to_string(patience_.count()) + " ms)\n";
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (WIFSIGNALED(status)) {
      text_ += "(ended by signal " + std::to_string(WTERMSIG(status)) + ")\n";
    }
    const std::string ok = "\n" + std::string(kChildOk) + "\n";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && ("\n" + text_).ends_with(ok);
  }

  // What the child reported so far.
  const std::string& report() const { return text_; }

 private:
  using Clock = std::chrono::steady_clock;

  // reported: the first whole reported line that `wanted` accepts, read for
  // until the report ends or the patience runs out. A view into text_.
  template <class Wanted>
  std::optional<std::string_view> reported(Wanted wanted) {
    std::size_t at = 0;
    for (;;) {
      for (std::size_t end; (end = text_.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string_view line = std::string_view(text_).substr(at, end - at);
        if (wanted(line)) return line;
      }
      if (!read_some()) return std::nullopt;
    }
  }

  // read_some: appends what one read of the report brings; false at its end
  // or once the patience has run out.
  bool read_some() {
    if (report_ < 0) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{report_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()) + 1);
    if (polled < 0 && errno == EINTR) return true;
    if (polled <= 0) return false;
    char buf[512];
    const ssize_t n = ::read(report_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    text_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  std::chrono::milliseconds patience_;
  Clock::time_point deadline_;
  pid_t pid_ = -1;
  int report_ = -1;
  int release_ = -1;
  std::string text_;
};

}  // namespace qor::test
