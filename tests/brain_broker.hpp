// Test fixture for the brain client: a scripted broker on a real local
// socket, a capture of standard error, the process's thread count, and a
// door into the client's sequence state.
//
// Broker: binds a fresh name; the test connects a BrainClient to it, then
// accepts and reads the hello on the test thread (connect_pump returns
// before anybody accepts). Frames are written and read with the codec; raw
// bytes stand in for what no encoder would write (an oversized prefix).
//
// BrainLink: a client in pump mode plus the broker that accepted it. On
// release it drops the client, closes the broker's end and waits (bounded)
// until the reader thread has gone, so no reader outlives its test and
// writes into another test's capture of standard error.
//
// StderrCapture: points descriptor 2 at a pipe for its lifetime; the reader
// thread's lines land there and are read back with a deadline.
//
// All helpers run on the test thread unless a test hands one to a thread of
// its own; none of them blocks without limit except Broker::read_frame,
// which is only called when the client has written.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>

#include "brain_client_access.hpp"
#include "qor/brain.hpp"
#include "qor/codec.hpp"
#include "qor/json/reader.hpp"
#include "qor/json/writer.hpp"
#include "qor/transport.hpp"
#include "test_support.hpp"

namespace qor {

namespace test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Access = BrainClientTestAccess;

inline constexpr std::string_view kSpawnedLine = "PUMP_IPC_READER: spawned\n";
inline constexpr std::string_view kExitedLine = "PUMP_IPC_READER: exited\n";
inline constexpr std::string_view kReaderEnded = "brain IPC reader thread ended (conn closed)";
inline constexpr std::string_view kDeadlineElapsed = "brain IPC read deadline elapsed";
inline constexpr std::string_view kEofInFrame = "failed to fill whole buffer";

// What a test waits for at most before it calls something missing.
inline constexpr auto kPatience = 5s;

// A socket name no other test, run or process uses.
inline std::string unique_socket_name() { return unique_name("qor-brain-test"); }

// A deadline that has already passed.
inline Deadline past() { return Clock::now() - 1s; }

// task_count: the threads of this process.
inline std::size_t task_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// task_count_before_threads: the count to come back to once the threads a
// test starts have ended. One thread is started and joined first, so that a
// sanitizer's helper thread, which starts with the process's first thread,
// is already in the count.
inline std::size_t task_count_before_threads() {
  static const bool warmed = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmed;
  return task_count();
}

// await_task_count: true once at most `n` threads are left, false when
// `limit` passes first.
inline bool await_task_count(std::size_t n, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (task_count() > n) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// json_value: the value `text` spells (a broken text is a test bug).
inline json::Value json_value(std::string_view text) {
  auto value = json::parse(text);
  if (!value) {
    ADD_FAILURE() << "bad JSON in test: " << text << ": " << value.error().text();
    return json::Value();
  }
  return std::move(*value);
}

inline Envelope envelope(std::string_view kind, std::string_view payload_text,
                         std::uint32_t protocol_version = PROTOCOL_VERSION) {
  return Envelope{protocol_version, std::string(kind), json_value(payload_text)};
}

// StderrCapture: while it lives, whatever the process writes to descriptor
// 2 goes into a pipe that it reads.
class StderrCapture {
 public:
  StderrCapture() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      ADD_FAILURE() << "pipe2 failed";
      return;
    }
    read_end_ = fds[0];
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
    }
    if (read_end_ >= 0) ::close(read_end_);
  }

  // await: reads until the text holds `line` at least `count` times; false
  // when `limit` passes first.
  bool await(std::string_view line, std::size_t count,
             std::chrono::milliseconds limit = kPatience) {
    const auto deadline = Clock::now() + limit;
    while (occurrences(line) < count) {
      if (!read_some(deadline)) return false;
    }
    return true;
  }

  // collect: reads whatever arrives during `span`.
  void collect(std::chrono::milliseconds span) {
    const auto deadline = Clock::now() + span;
    while (read_some(deadline)) {
    }
  }

  const std::string& text() const { return text_; }

 private:
  std::size_t occurrences(std::string_view line) const {
    std::size_t n = 0;
    for (auto at = text_.find(line); at != std::string::npos; at = text_.find(line, at + 1)) ++n;
    return n;
  }

  // read_some: appends what one read brings; false at the deadline or end.
  bool read_some(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms || read_end_ < 0) return false;
    pollfd pfd{read_end_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count()) + 1) <= 0) return false;
    char buf[512];
    const auto n = ::read(read_end_, buf, sizeof buf);
    if (n <= 0) return n < 0 && errno == EAGAIN;
    text_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int read_end_ = -1;
  int saved_ = -1;
  std::string text_;
};

// Broker: the broker's end of one client's connection, driven by the test.
class Broker {
 public:
  Broker() : name_(unique_socket_name()) {
    auto listener = transport::bind(name_);
    if (!listener) {
      ADD_FAILURE() << "bind " << name_ << ": " << listener.error().debug_text();
      return;
    }
    listener_.emplace(std::move(*listener));
  }

  const std::string& name() const { return name_; }

  // accept: takes the client's connection and checks its hello.
  [[nodiscard]] bool accept() {
    if (!listener_) return false;
    auto stream = listener_->accept();
    if (!stream) {
      ADD_FAILURE() << "accept: " << stream.error().debug_text();
      return false;
    }
    auto hello = transport::read_hello(*stream, Role::Brain);
    if (!hello) {
      ADD_FAILURE() << "read_hello: " << hello.error().debug_text();
      return false;
    }
    stream_.emplace(std::move(*stream));
    return true;
  }

  // accept_raw: takes the client's connection and reads nothing.
  [[nodiscard]] bool accept_raw() {
    if (!listener_) return false;
    auto stream = listener_->accept();
    if (!stream) {
      ADD_FAILURE() << "accept: " << stream.error().debug_text();
      return false;
    }
    stream_.emplace(std::move(*stream));
    return true;
  }

  void send(const Envelope& env) {
    if (!stream_) {
      ADD_FAILURE() << "send " << env.kind << ": no connection";
      return;
    }
    if (auto sent = codec::write_frame(*stream_, env); !sent) {
      ADD_FAILURE() << "send " << env.kind << ": " << sent.error().debug_text();
    }
  }
  void send(std::string_view kind, std::string_view payload_text) {
    send(envelope(kind, payload_text));
  }

  // send_raw: bytes past the codec.
  void send_raw(std::string_view bytes) {
    while (stream_ && !bytes.empty()) {
      auto n = stream_->write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
      if (!n || *n == 0) {
        ADD_FAILURE() << "raw write: " << (n ? "0 bytes" : n.error().debug_text());
        return;
      }
      bytes.remove_prefix(*n);
    }
  }

  // read_frame: the client's next frame; blocks until it comes.
  [[nodiscard]] Result<Envelope> read_frame() {
    if (!stream_) return std::unexpected(IoError(IoErrorKind::NotConnected, "no connection"));
    return codec::read_frame(*stream_);
  }

  // close: the broker's end of the connection goes away.
  void close() { stream_.reset(); }

 private:
  std::string name_;
  std::optional<IpcListener> listener_;
  std::optional<IpcStream> stream_;
};

// BrainLink: a client connected in pump mode, and its broker.
class BrainLink {
 public:
  BrainLink() = default;
  BrainLink(const BrainLink&) = delete;
  BrainLink& operator=(const BrainLink&) = delete;
  ~BrainLink() {
    release_client();
    broker.close();
    if (threads_before_ && !await_task_count(*threads_before_, kPatience)) {
      ADD_FAILURE() << "the reader thread is still running after its broker closed";
    }
  }

  // connect: connects the client with `read_timeout`; the broker has not
  // accepted yet.
  [[nodiscard]] bool connect(std::optional<std::chrono::nanoseconds> read_timeout) {
    threads_before_ = task_count_before_threads();
    auto client = BrainClient::connect_pump(broker.name(), 0, read_timeout);
    if (!client) {
      ADD_FAILURE() << "connect_pump: " << client.error().debug_text();
      return false;
    }
    client_.emplace(std::move(*client));
    return true;
  }

  // open: connects with `read_timeout`, accepts and reads the hello.
  [[nodiscard]] bool open(std::optional<std::chrono::nanoseconds> read_timeout = std::nullopt) {
    return connect(read_timeout) && broker.accept();
  }

  BrainClient& client() { return *client_; }
  void release_client() { client_.reset(); }

  // next: the client's next event, bounded so that a lost event fails the
  // test with TimedOut instead of hanging it.
  [[nodiscard]] Result<BrainEvent> next() { return client_->next_event(Clock::now() + kPatience); }

  Broker broker;

 private:
  std::optional<BrainClient> client_;
  std::optional<std::size_t> threads_before_;
};

}  // namespace test
}  // namespace qor
