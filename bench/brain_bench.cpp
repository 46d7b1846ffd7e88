// The brain client against the machine's limits:
//   - a request->reply round trip through BrainClient::net_stream_open,
//     versus a raw ping-pong of the same bytes, versus that plus one
//     mutex/condition-variable thread hop (what the pump adds), and versus
//     that with the request written as the codec writes it: the 4 prefix
//     bytes, then the body, two writes;
//   - how late read_envelope returns TimedOut after its deadline.
// Every connection is made as the brain makes one (the library's local
// socket, the hello sent and read). The broker side is the same raw loop in
// every variant (read one frame, prefix then body, answer with the reply's
// bytes in one write), so the differences are the client's. The raw
// variants read replies as the library's reader does: one recv into a
// 64 KiB buffer (PlainFrames).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "benches.hpp"
#include "corpus.hpp"
#include "qor/brain.hpp"
#include "qor/json/record.hpp"
#include "qor/transport.hpp"

namespace qor_bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string envelope_text(std::string_view kind, qor::json::Value payload) {
  std::string out;
  if (!qor::json::to_text(qor::Envelope::make(kind, std::move(payload)), out)) fail("to_text");
  return out;
}

constexpr std::uint64_t kConnId = 1;
constexpr std::uint64_t kOpId = 7;
// Round trips per run, after a few untimed ones that warm the path.
constexpr int kRoundTrips = 4000;
constexpr int kWarmUp = 200;
constexpr int kRounds = 7;
// The client's read timeout: net_stream_open waits for its reply with this
// deadline, and so do the raw variants' waits.
constexpr auto kReplyTimeout = 5s;

// The exact frames of the round trip: what net_stream_open writes, and the
// broker's answer.
const std::string& request_frame() {
  static const std::string f = frame_of(envelope_text(
      "net-stream-open", *qor::json::to_value(qor::NetStreamOpenReq{kConnId, kOpId})));
  return f;
}
const std::string& reply_frame() {
  static const std::string f = frame_of(envelope_text(
      "net-stream-opened", *qor::json::to_value(qor::NetStreamOpened{5, kConnId, kOpId, true})));
  return f;
}
std::size_t request_body_len() { return request_frame().size() - qor::FRAME_PREFIX_LEN; }

// echo_broker: answers every request frame with the reply; ends (closing
// its end) on the first frame of another length, or at end of stream.
void echo_broker(qor::IpcStream s) {
  std::vector<std::uint8_t> body(request_body_len() + 64);
  for (;;) {
    std::uint32_t length = 0;
    if (!read_raw_frame(s, body, length) || length != request_body_len()) return;
    if (!write_all(s, reply_frame())) return;
  }
}

// A frame of another length than the request, which ends echo_broker.
const std::string& stop_frame() {
  static const std::string f = frame_of(envelope_text("bench-stop", qor::json::Value()));
  return f;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double run_brain() {
  auto link = connect_brain(kReplyTimeout);
  std::thread broker(echo_broker, std::move(link.broker));
  auto once = [&] {
    auto opened = link.client.net_stream_open(kConnId, kOpId);
    if (!opened) fail("net_stream_open: " + opened.error().text());
    benchmark::DoNotOptimize(opened);
  };
  for (int i = 0; i < kWarmUp; ++i) once();
  const auto t0 = Clock::now();
  for (int i = 0; i < kRoundTrips; ++i) once();
  const double seconds = seconds_since(t0);
  if (!link.client.send("bench-stop", qor::json::Value())) fail("send stop");
  broker.join();
  return seconds;
}

// The request as one write, or as the codec writes it.
bool write_request(qor::IpcWriteHalf& w, bool split) {
  const std::string_view request = request_frame();
  return split ? write_all(w, request.substr(0, qor::FRAME_PREFIX_LEN)) &&
                     write_all(w, request.substr(qor::FRAME_PREFIX_LEN))
               : write_all(w, request);
}

// The raw ping-pong on one thread: the request in one write, the reply read
// on the same thread.
double run_raw() {
  auto [client, broker_end] = local_connection();
  std::thread broker(echo_broker, std::move(broker_end));
  PlainFrames frames;
  auto once = [&] {
    if (!write_all(client, request_frame())) fail("raw request write");
    std::span<const std::uint8_t> reply;
    if (!frames.next(client, reply)) fail("raw reply read");
    benchmark::DoNotOptimize(reply.data());
  };
  for (int i = 0; i < kWarmUp; ++i) once();
  const auto t0 = Clock::now();
  for (int i = 0; i < kRoundTrips; ++i) once();
  const double seconds = seconds_since(t0);
  if (!write_all(client, stop_frame())) fail("raw stop write");
  broker.join();
  return seconds;
}

// The raw ping-pong with the reply read on a second thread and handed to
// the requesting thread through a mutex and a condition variable, as the
// pump does; the request in one write or in two.
double run_raw_hop(bool split_request) {
  auto [client, broker_end] = local_connection();
  std::thread broker(echo_broker, std::move(broker_end));
  auto [read_end, write_end] = std::move(client).split();

  std::mutex mutex;
  std::condition_variable ready;
  std::uint64_t replies = 0;  // guarded by mutex
  bool ended = false;         // guarded by mutex
  std::thread reader([&, r = std::move(read_end)]() mutable {
    PlainFrames frames;
    for (;;) {
      std::span<const std::uint8_t> reply;
      const bool ok = frames.next(r, reply);
      {
        std::lock_guard lock(mutex);
        if (ok) {
          ++replies;
        } else {
          ended = true;
        }
      }
      ready.notify_one();
      if (!ok) return;
    }
  });

  std::uint64_t taken = 0;
  auto once = [&] {
    if (!write_request(write_end, split_request)) fail("raw request write");
    const auto deadline = Clock::now() + kReplyTimeout;
    std::unique_lock lock(mutex);
    ready.wait_until(lock, deadline, [&] { return replies > taken || ended; });
    if (replies == taken) fail("raw reader ended or timed out");
    ++taken;
  };
  for (int i = 0; i < kWarmUp; ++i) once();
  const auto t0 = Clock::now();
  for (int i = 0; i < kRoundTrips; ++i) once();
  const double seconds = seconds_since(t0);
  if (!write_all(write_end, stop_frame())) fail("raw stop write");
  broker.join();
  reader.join();
  return seconds;
}

void round_trip(benchmark::State& state) {
  const std::vector<Contestant> contestants = {
      {"brain", run_brain},
      {"raw", run_raw},
      {"raw_hop", [] { return run_raw_hop(false); }},
      {"raw_hop_split", [] { return run_raw_hop(true); }},
  };
  const std::vector<std::vector<double>> seconds = timed_rounds(state, kRounds, contestants);
  for (std::size_t i = 0; i < contestants.size(); ++i) {
    note_samples("rtt/" + contestants[i].name + "/us", scaled(seconds[i], 1e6 / kRoundTrips));
  }
  for (std::size_t i = 1; i < contestants.size(); ++i) {
    note_samples("rtt/brain/" + contestants[i].name, per_round(seconds[0], seconds[i]));
  }
  state.counters["brain_us"] = spread_of(scaled(seconds[0], 1e6 / kRoundTrips)).median;
  state.counters["hop2_us"] = spread_of(scaled(seconds[3], 1e6 / kRoundTrips)).median;
  state.counters["brain/hop2"] = spread_of(per_round(seconds[0], seconds[3])).median;
  state.counters["rounds"] = kRounds;
}

// ---- Deadline lateness ---------------------------------------------------------

void timed_out_lateness(benchmark::State& state) {
  auto link = connect_brain(std::nullopt);  // the broker stays silent
  std::vector<double> late_us;
  late_us.reserve(static_cast<std::size_t>(state.max_iterations));
  std::int64_t early = 0;
  for (auto _ : state) {
    const auto deadline = std::chrono::steady_clock::now() + 200us;
    auto r = link.client.read_envelope(deadline);
    const auto back = std::chrono::steady_clock::now();
    if (r || r.error().kind() != qor::IoErrorKind::TimedOut) fail("read_envelope did not time out");
    if (back < deadline) ++early;
    late_us.push_back(std::chrono::duration<double, std::micro>(back - deadline).count());
  }
  std::sort(late_us.begin(), late_us.end());
  auto at = [&](double q) {
    return late_us[std::min(late_us.size() - 1,
                            static_cast<std::size_t>(q * static_cast<double>(late_us.size())))];
  };
  state.counters["late_median_us"] = at(0.5);
  state.counters["late_p99_us"] = at(0.99);
  state.counters["late_max_us"] = late_us.back();
  state.counters["early"] = static_cast<double>(early);
}

}  // namespace

void register_brain_benchmarks() {
  benchmark::RegisterBenchmark("brain/round_trip", round_trip)
      ->UseManualTime()
      ->Iterations(1)
      ->Repetitions(1)  // repeated inside, in paired rounds
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("brain/timed_out_lateness", timed_out_lateness)
      ->UseRealTime()
      ->Iterations(2000);
}

}  // namespace qor_bench
