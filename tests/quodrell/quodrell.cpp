// quodrell: the deadline test of the brain's pump-mode client.
//
// The test plays both ends of the link. A stub broker, on a thread of its
// own, listens on a fresh socket name, accepts the brain, checks its hello,
// reads its one request and then stays silent. The brain, on the test's
// thread, connects in pump mode with a 200 ms read timeout and asks to open a
// network stream. The test passes when that request fails with TimedOut no
// sooner than the deadline and in less than ten deadlines: the bounded read
// fired, neither early nor never.
//
// Every failed expectation stops the thread where it happens with a message
// (qor::ThreadStop). A stop of the stub broker thread reaches the test body at
// the join.
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "duration_text.hpp"
#include "harness.hpp"
#include "qor/brain.hpp"
#include "qor/codec.hpp"
#include "qor/handshake_error.hpp"
#include "qor/io_error.hpp"
#include "qor/msg.hpp"
#include "qor/transport.hpp"
#include "socket_name.hpp"

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;

using quodrell::format_duration;
using quodrell::unique_socket_name;

// run_stub_broker: the body of the stub broker thread, which owns the
// listener. It accepts one brain, checks its hello, reads its one request and
// sleeps three deadlines without ever writing to the brain.
void run_stub_broker(qor::IpcListener listener, milliseconds deadline) {
  qor::Result<qor::IpcStream> connection = listener.accept();
  if (!connection) qor::stop_thread("accept brain", connection.error());

  if (qor::Result<qor::Hello> hello = qor::transport::read_hello(*connection, qor::Role::Brain);
      !hello) {
    qor::stop_thread("hello handshake", hello.error());
  }

  // Held unexamined until the end: this broker never answers.
  qor::Result<qor::Envelope> request = qor::codec::read_frame(*connection);
  if (!request) qor::stop_thread("read open request", request.error());

  std::this_thread::sleep_for(3 * deadline);
  // Going out of scope releases the request, then the connection, and the
  // listener (the parameter) last.
}

// The stub broker's thread and the message it stopped with, if it stopped.
// A handle dropped without a join (the test body stopped early) detaches the
// thread, which may still be blocked in its accept; the failure slot is
// shared so that it outlives whichever side ends last.
class StubBrokerThread {
 public:
  StubBrokerThread(qor::IpcListener listener, milliseconds deadline)
      : failure_(std::make_shared<std::optional<std::string>>()),
        thread_([failure = failure_, listener = std::move(listener), deadline]() mutable {
          try {
            run_stub_broker(std::move(listener), deadline);
          } catch (const std::exception& stop) {
            // qor::ThreadStop lands here, with the step's message.
            *failure = stop.what();
          } catch (...) {
            *failure = "the stub broker threw an exception that is not a std::exception";
          }
        }) {}

  StubBrokerThread(const StubBrokerThread&) = delete;
  StubBrokerThread& operator=(const StubBrokerThread&) = delete;

  ~StubBrokerThread() {
    if (thread_.joinable()) thread_.detach();
  }

  // join: waits for the thread; its stop message, or nothing if it ended
  // normally.
  std::optional<std::string> join() {
    thread_.join();
    return std::move(*failure_);
  }

 private:
  std::shared_ptr<std::optional<std::string>> failure_;
  std::thread thread_;
};

// require_kind: stops, as a failed equality assertion, unless `actual` is
// `expected`; the stop shows both kinds.
void require_kind(qor::IoErrorKind actual, qor::IoErrorKind expected, std::string_view message) {
  if (actual == expected) return;
  std::string both = "left: ";
  both += qor::kind_name(actual);
  both += ", right: ";
  both += qor::kind_name(expected);
  qor::stop_thread(message, both);
}

constexpr std::string_view kTestName = "pump_brain_times_out_when_broker_never_replies";
// The test function's name stands on the next line, after "void ".
constexpr std::uint32_t kTestNameLine = __LINE__ + 1;
void pump_brain_times_out_when_broker_never_replies() {
  const std::string name = unique_socket_name();

  qor::Result<qor::IpcListener> listener = qor::transport::bind(name);
  if (!listener) qor::stop_thread("bind stub broker", listener.error());

  const milliseconds deadline{200};

  // The pipe exists from bind's return, so the brain may connect before the
  // broker reaches its accept.
  StubBrokerThread broker(std::move(*listener), deadline);

  qor::Result<qor::BrainClient> connected = qor::BrainClient::connect_pump(name, 0, deadline);
  if (!connected) qor::stop_thread("connect pump-mode brain", connected.error());
  std::optional<qor::BrainClient> brain(std::move(*connected));

  const steady_clock::time_point start = steady_clock::now();

  qor::Result<qor::NetStreamOpened> opened = brain->net_stream_open(1, std::nullopt);
  if (opened) {
    qor::stop_thread("a never-answered open must error, never block forever",
                     qor::debug_text(*opened));
  }
  const qor::IoError error = std::move(opened.error());

  const nanoseconds elapsed = steady_clock::now() - start;

  require_kind(error.kind(), qor::IoErrorKind::TimedOut,
               "the bounded read surfaces TimedOut (the pump's supervised-restart signal)");
  if (elapsed < deadline) {
    throw qor::ThreadStop("it waited at least the deadline (" + format_duration(elapsed) +
                          " >= " + format_duration(deadline) + ")");
  }
  if (elapsed >= 10 * deadline) {
    throw qor::ThreadStop("and not wildly past it (" + format_duration(elapsed) +
                          ") — the deadline actually fired");
  }

  // Releasing the brain leaves its reader thread running, never joined; the
  // join below then waits out the rest of the broker's silence.
  brain.reset();

  if (std::optional<std::string> failure = broker.join()) {
    qor::stop_thread("stub broker thread", *failure);
  }
}

// Columns count from 1; the name follows "void ".
constexpr std::uint32_t kTestNameColumn = std::string_view("void ").size() + 1;

constexpr quodrell::TestEntry TESTS[] = {{
    .name = kTestName,
    .source_file = "tests/quodrell/quodrell.cpp",
    .span = {kTestNameLine, kTestNameColumn, kTestNameLine,
             kTestNameColumn + static_cast<std::uint32_t>(kTestName.size())},
    .ignored = false,
    .ignore_message = std::nullopt,
    .should_fail = quodrell::ShouldFail::No,
    .compile_fail = false,
    .no_run = false,
    .kind = quodrell::TestKind::Integration,
    .run = &pump_brain_times_out_when_broker_never_replies,
}};

}  // namespace

int main(int argc, char** argv) { return quodrell::harness_main(argc, argv, TESTS); }
