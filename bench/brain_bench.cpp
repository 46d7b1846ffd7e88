// The brain client against the machine's limits:
//   - a request->reply round trip through BrainClient::net_stream_open,
//     versus a raw ping-pong of the same bytes, and versus the raw ping-pong
//     plus one mutex/condition-variable thread hop (what the pump adds);
//   - "net-stream-data" throughput through next_event, versus reading the
//     same frames raw;
//   - how late read_envelope returns TimedOut after its deadline.
// The broker side is the same raw loop in every variant (read one frame raw,
// answer with pre-encoded bytes), so the differences are the client's.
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

struct BrainLink {
  qor::BrainClient client;
  qor::IpcStream broker;
};

// connect_brain: a pump-mode client and the broker's end of its connection,
// the hello already read.
BrainLink connect_brain(std::optional<std::chrono::nanoseconds> read_timeout) {
  static std::atomic<int> serial{0};
  const std::string name =
      "qor-bench-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
  auto listener = qor::transport::bind(name);
  if (!listener) fail("bind: " + listener.error().text());
  auto client = qor::BrainClient::connect_pump(name, 0, read_timeout);
  if (!client) fail("connect_pump: " + client.error().text());
  auto broker = listener->accept();
  if (!broker) fail("accept: " + broker.error().text());
  if (auto hello = qor::transport::read_hello(*broker, qor::Role::Brain); !hello) {
    fail("read_hello: " + hello.error().text());
  }
  return BrainLink{std::move(*client), std::move(*broker)};
}

std::string envelope_text(std::string_view kind, qor::json::Value payload) {
  std::string out;
  if (!qor::json::to_text(qor::Envelope::make(kind, std::move(payload)), out)) fail("to_text");
  return out;
}

constexpr std::uint64_t kConnId = 1;
constexpr std::uint64_t kOpId = 7;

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

void round_trip_brain(benchmark::State& state) {
  auto link = connect_brain(5s);
  std::thread broker(echo_broker, std::move(link.broker));
  for (auto _ : state) {
    auto opened = link.client.net_stream_open(kConnId, kOpId);
    if (!opened) fail("net_stream_open: " + opened.error().text());
    benchmark::DoNotOptimize(opened);
  }
  if (!link.client.send("bench-stop", qor::json::Value())) fail("send stop");
  broker.join();
  state.SetItemsProcessed(state.iterations());
}

void round_trip_raw(benchmark::State& state) {
  auto [client, broker_end] = stream_pair();
  std::thread broker(echo_broker, std::move(broker_end));
  std::vector<std::uint8_t> body(reply_frame().size());
  for (auto _ : state) {
    if (!write_all(client, request_frame())) fail("raw request write");
    std::uint32_t length = 0;
    if (!read_raw_frame(client, body, length)) fail("raw reply read");
    benchmark::DoNotOptimize(body.data());
  }
  if (!write_all(client, stop_frame())) fail("raw stop write");
  broker.join();
  state.SetItemsProcessed(state.iterations());
}

// The raw ping-pong with the reply read on a second thread and handed to
// the benchmark thread through a mutex and a condition variable.
void round_trip_raw_hop(benchmark::State& state, bool split_request);

void round_trip_raw_hop_whole(benchmark::State& state) { round_trip_raw_hop(state, false); }
// As the codec writes a frame: the 4 prefix bytes, then the body, as two
// writes.
void round_trip_raw_hop_split(benchmark::State& state) { round_trip_raw_hop(state, true); }

void round_trip_raw_hop(benchmark::State& state, bool split_request) {
  auto [client, broker_end] = stream_pair();
  std::thread broker(echo_broker, std::move(broker_end));
  auto [read_end, write_end] = std::move(client).split();

  std::mutex mutex;
  std::condition_variable ready;
  std::uint64_t replies = 0;  // guarded by mutex
  bool ended = false;         // guarded by mutex
  std::thread reader([&, r = std::move(read_end)]() mutable {
    std::vector<std::uint8_t> body(reply_frame().size());
    for (;;) {
      std::uint32_t length = 0;
      const bool ok = read_raw_frame(r, body, length);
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
  for (auto _ : state) {
    const std::string_view request = request_frame();
    const bool sent = split_request
                          ? write_all(write_end, request.substr(0, qor::FRAME_PREFIX_LEN)) &&
                                write_all(write_end, request.substr(qor::FRAME_PREFIX_LEN))
                          : write_all(write_end, request);
    if (!sent) fail("raw request write");
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return replies > taken || ended; });
    if (replies == taken) fail("raw reader ended");
    ++taken;
  }
  if (!write_all(write_end, stop_frame())) fail("raw stop write");
  broker.join();
  reader.join();
  state.SetItemsProcessed(state.iterations());
}

// ---- Stream data throughput --------------------------------------------------

constexpr std::uint64_t kStreamId = 9;
constexpr std::uint64_t kFirstSeq = 1'000'000'000'000;  // every seq of a run has 13 digits

// The one "net-stream-data" body every stream frame is made from (1 MiB of
// Base64), built once, outside the timed loops.
const StreamDataBody& data_body() {
  static const StreamDataBody body = stream_data_body(kStreamId, kFirstSeq, std::size_t{1} << 20);
  return body;
}

// data_broker: writes `frames` "net-stream-data" frames of consecutive seq,
// then closes its end.
void data_broker(qor::IpcStream s, std::int64_t frames) {
  StreamDataBody body = data_body();
  std::string frame = frame_of(body.text);
  for (std::int64_t i = 0; i < frames; ++i) {
    body.set_seq(kFirstSeq + static_cast<std::uint64_t>(i));
    std::copy_n(body.text.begin() + static_cast<std::ptrdiff_t>(body.seq_at), body.seq_digits,
                frame.begin() + static_cast<std::ptrdiff_t>(qor::FRAME_PREFIX_LEN + body.seq_at));
    if (!write_all(s, frame)) return;
  }
}

std::size_t data_frame_bytes() { return qor::FRAME_PREFIX_LEN + data_body().text.size(); }

void stream_next_event(benchmark::State& state) {
  auto link = connect_brain(std::nullopt);
  std::thread broker(data_broker, std::move(link.broker), state.max_iterations);
  std::size_t data = 0;
  for (auto _ : state) {
    auto event = link.client.next_event(std::nullopt);
    if (!event) fail("next_event: " + event.error().text());
    const auto* d = std::get_if<qor::BrainEvent::NetStreamData>(&event->variant());
    if (d == nullptr) fail("next_event: not stream data");
    data += d->data.size();
    benchmark::DoNotOptimize(d->data.data());
  }
  broker.join();
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data_frame_bytes()));
  state.counters["decoded_MiB"] = static_cast<double>(data) / (1 << 20);
}

void stream_raw(benchmark::State& state) {
  auto [client, broker_end] = stream_pair();
  std::thread broker(data_broker, std::move(broker_end), state.max_iterations);
  std::vector<std::uint8_t> body(data_frame_bytes());
  for (auto _ : state) {
    std::uint32_t length = 0;
    if (!read_raw_frame(client, body, length)) fail("raw data read");
    benchmark::DoNotOptimize(body.data());
  }
  broker.join();
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data_frame_bytes()));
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
  benchmark::RegisterBenchmark("brain/round_trip", round_trip_brain)->UseRealTime();
  benchmark::RegisterBenchmark("brain/round_trip_raw", round_trip_raw)->UseRealTime();
  benchmark::RegisterBenchmark("brain/round_trip_raw_hop", round_trip_raw_hop_whole)->UseRealTime();
  benchmark::RegisterBenchmark("brain/round_trip_raw_hop_split", round_trip_raw_hop_split)
      ->UseRealTime();
  benchmark::RegisterBenchmark("brain/stream_next_event", stream_next_event)
      ->UseRealTime()
      ->Iterations(400);
  benchmark::RegisterBenchmark("brain/stream_raw", stream_raw)->UseRealTime()->Iterations(400);
  benchmark::RegisterBenchmark("brain/timed_out_lateness", timed_out_lateness)
      ->UseRealTime()
      ->Iterations(2000);
}

}  // namespace qor_bench
