// The brain's whole receiving path against plain readers of the same bytes.
//
// A broker thread writes frames through the library's local socket; the
// brain side drains them in one of these ways:
//   next_event  BrainClient::next_event: the library's reader thread reads
//               (one recv of up to 64 KiB brings many frames) and decodes the
//               envelope, the channel hands it to the client's thread, which
//               decodes the record, checks the sequence and decodes the
//               Base64. Two threads on the brain's side.
//   two_recv    one thread, two recv calls per frame (the prefix, then the
//               body into a reused 64 KiB buffer, or a larger body into a
//               block of its own), then the same decoding as the library's
//               (the envelope, the record read in place, the same sequence
//               rule, decode_b64 of the Base64 where it lies; PlainDecoder).
//   buffered    one thread, PlainFrames (one recv of up to 64 KiB, many
//               frames; a larger body read into a block of its own), then
//               the same decoding.
//   raw         (stream data only) two recv calls per frame, no decoding:
//               what the socket itself carries.
// Every reader has the broker's thread on the other end, writing the same
// bytes, held at a gate until the reader starts its clock.
//
// The workloads:
//   small    "output" events with 40 bytes of Base64 (30 bytes of output),
//            consecutive seq from 0, about 130 bytes of body;
//   listing  "net-streams-reply" with 50 streams (corpus (b)), about 8.5 KB;
//   data     "net-stream-data" with 1 MiB of Base64 (consecutive seq).
// The broker writes whole frames, as many as fit 64 KiB in one write (one
// write per frame for the 1 MiB ones): a broker that keeps up, so that the
// brain's side sets the pace.
//
// Each is run unpinned, pinned to 3 processors and pinned to 2: with 3, each
// of next_event's threads (and the broker) has a processor; with 2 they
// share.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "benches.hpp"
#include "corpus.hpp"
#include "qor/base64.hpp"
#include "qor/brain.hpp"
#include "qor/json/record.hpp"
#include "qor/sequence.hpp"

namespace qor_bench {
namespace {

// Rounds of every comparison (each round runs every reader once).
constexpr int kRounds = 7;
// Frames per run: about a tenth of a second for the fastest reader.
constexpr std::int64_t kSmallFrames = 200'000;
constexpr std::int64_t kListingFrames = 5'000;
constexpr std::int64_t kDataFrames = 200;
// Whole frames of up to this many bytes go out in one write.
constexpr std::size_t kWriteBytes = std::size_t{64} << 10;

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Frames laid out back to back, with the ends of the writes that carry them:
// each write a whole number of frames, at most kWriteBytes unless one frame
// alone is larger.
struct FrameRun {
  std::string bytes;
  std::vector<std::size_t> write_ends;
  std::size_t largest_body = 0;
  std::size_t frames = 0;

  void add(std::string_view body) {
    const std::size_t start = bytes.size();
    bytes += frame_of(body);
    ++frames;
    largest_body = std::max(largest_body, body.size());
    if (bytes.size() - open_ > kWriteBytes && start > open_) {
      write_ends.push_back(start);  // this frame starts the next write
      open_ = start;
    }
  }
  // finish: closes the last write; call once, after the last add.
  void finish() { write_ends.push_back(bytes.size()); }

  bool write_to(qor::IpcStream& s) const {
    std::size_t from = 0;
    for (const std::size_t end : write_ends) {
      if (!write_all(s, std::string_view(bytes).substr(from, end - from))) return false;
      from = end;
    }
    return true;
  }

 private:
  std::size_t open_ = 0;  // where the write being filled starts
};

// ---- The three workloads ---------------------------------------------------------

std::string output_text(std::uint64_t session_id, std::uint64_t seq, std::string data_b64) {
  auto payload = qor::json::to_value(qor::OutputEvent{session_id, seq, std::move(data_b64)});
  if (!payload) fail("output event does not encode");
  std::string out;
  if (!qor::json::to_text(qor::Envelope::make("output", std::move(*payload)), out)) {
    fail("output envelope does not encode");
  }
  return out;
}

struct SmallEvents {
  using Record = qor::OutputEvent;
  using Event = qor::BrainEvent::Output;
  static constexpr const char* kName = "small";
  static constexpr std::string_view kKind = "output";
  static constexpr std::uint64_t kSession = 3;

  FrameRun run;
  std::int64_t frames = kSmallFrames;
  std::uint64_t decoded = 0;  // bytes of output the run carries

  SmallEvents() {
    std::mt19937_64 rng(0x5e11);
    for (std::int64_t i = 0; i < frames; ++i) {
      std::uint8_t data[30];
      for (auto& b : data) b = static_cast<std::uint8_t>(rng());
      decoded += sizeof data;
      // A session's output starts at seq 0, as the client expects.
      run.add(output_text(kSession, static_cast<std::uint64_t>(i), encode_b64(data)));
    }
    run.finish();
  }
  std::size_t largest_body() const { return run.largest_body; }
  std::size_t wire_bytes() const { return run.bytes.size(); }
  bool write_to(qor::IpcStream& s) const { return run.write_to(s); }
  static std::uint64_t amount(const Event& e) { return e.data.size(); }
};

struct ListingReplies {
  using Record = qor::NetStreamsReply;
  using Event = qor::BrainEvent::NetStreams;
  static constexpr const char* kName = "listing";
  static constexpr std::string_view kKind = "net-streams-reply";

  FrameRun block;  // the corpus' 100 replies, written over and over
  std::int64_t frames = kListingFrames;
  std::uint64_t decoded = 0;  // streams listed in the run
  std::size_t blocks = 0;

  ListingReplies() {
    const Corpus c = listing_replies();
    for (const std::string& t : c.texts) block.add(t);
    block.finish();
    if (frames % static_cast<std::int64_t>(block.frames) != 0) fail("listing run size");
    blocks = static_cast<std::size_t>(frames) / block.frames;
    decoded = blocks * block.frames * 50;
  }
  std::size_t largest_body() const { return block.largest_body; }
  std::size_t wire_bytes() const { return block.bytes.size() * blocks; }
  bool write_to(qor::IpcStream& s) const {
    for (std::size_t i = 0; i < blocks; ++i) {
      if (!block.write_to(s)) return false;
    }
    return true;
  }
  static std::uint64_t amount(const Event& e) { return e.record.streams.size(); }
};

struct StreamData {
  using Record = qor::NetStreamData;
  using Event = qor::BrainEvent::NetStreamData;
  static constexpr const char* kName = "data";
  static constexpr std::string_view kKind = "net-stream-data";
  static constexpr std::uint64_t kStream = 9;
  static constexpr std::uint64_t kFirstSeq = 1'000'000'000'000;  // every seq has 13 digits

  StreamDataBody body = stream_data_body(kStream, kFirstSeq, std::size_t{1} << 20);
  std::int64_t frames = kDataFrames;
  std::uint64_t decoded = static_cast<std::uint64_t>(kDataFrames) * (std::size_t{3} << 18);

  std::size_t largest_body() const { return body.text.size(); }
  std::size_t wire_bytes() const {
    return static_cast<std::size_t>(frames) * (qor::FRAME_PREFIX_LEN + body.text.size());
  }
  // One frame in memory, its seq rewritten for each write: the broker's
  // source stays in the cache, as a broker's send buffer would.
  bool write_to(qor::IpcStream& s) const {
    StreamDataBody b = body;
    std::string frame = frame_of(b.text);
    for (std::int64_t i = 0; i < frames; ++i) {
      b.set_seq(kFirstSeq + static_cast<std::uint64_t>(i));
      std::copy_n(b.text.begin() + static_cast<std::ptrdiff_t>(b.seq_at), b.seq_digits,
                  frame.begin() + static_cast<std::ptrdiff_t>(qor::FRAME_PREFIX_LEN + b.seq_at));
      if (!write_all(s, frame)) return false;
    }
    return true;
  }
  static std::uint64_t amount(const Event& e) { return e.data.size(); }
};

// ---- The plain readers' decoding: what next_event does, in line --------------

// PlainBody: a frame body as a plain reader holds it: where it lies in the
// reader's reused buffer, or, larger than that buffer, in a block of its own
// (`owned`, of bytes.size() bytes) that the decoded document takes over, as
// the library's reader thread does with such a body.
struct PlainBody {
  std::span<const std::uint8_t> bytes;
  qor::json::detail::Block owned;
};

// PlainDecoder: envelope, record, sequence rule and Base64 of one body, as
// next_event does them: a body in a buffer is decoded where it lies (a text
// of up to 64 KiB is copied whole into its document), a body of its own is
// taken over by its document, strings in place; the data events are read
// with their Base64 as a view into the payload and decoded from there. The
// owned text and the in-place record read are the JSON layer's detail
// functions (json::detail::from_owned_text, json::detail::read_in_place),
// the ones the library's receiving path calls; the public from_text and
// from_value would copy a large body's text into the document and its
// Base64 into a std::string. Returns the amount the event carries (as
// amount()).
class PlainDecoder {
 public:
  std::uint64_t operator()(std::string_view kind, PlainBody body, const qor::OutputEvent*) {
    const qor::Envelope envelope = envelope_of(kind, std::move(body));
    const auto record = in_place<qor::BasicOutputEvent<std::string_view>>(envelope);
    // One numbering for all output, starting at 0, as the client keeps it.
    if (output_.judge(record.seq) != qor::NextSeq::Verdict::Expected) fail("output seq");
    output_.accept(record.seq);
    return data_size(record.data_b64);
  }
  std::uint64_t operator()(std::string_view kind, PlainBody body, const qor::NetStreamData*) {
    const qor::Envelope envelope = envelope_of(kind, std::move(body));
    const auto record = in_place<qor::BasicNetStreamData<std::string_view>>(envelope);
    // A stream's first event sets its start, as the client keeps it.
    qor::NextSeq& next = streams_.try_emplace(record.stream_id, record.seq).first->second;
    if (next.judge(record.seq) != qor::NextSeq::Verdict::Expected) fail("stream seq");
    next.accept(record.seq);
    return data_size(record.data_b64);
  }
  std::uint64_t operator()(std::string_view kind, PlainBody body, const qor::NetStreamsReply*) {
    qor::Envelope envelope = envelope_of(kind, std::move(body));
    auto record = qor::json::from_value<qor::NetStreamsReply>(std::move(envelope.payload));
    if (!record) fail("plain reader: record: " + record.error().text());
    benchmark::DoNotOptimize(record->streams.data());
    return record->streams.size();
  }

 private:
  static qor::Envelope envelope_of(std::string_view kind, PlainBody body) {
    const std::size_t size = body.bytes.size();
    auto envelope =
        body.owned ? qor::json::detail::from_owned_text<qor::Envelope>(std::move(body.owned), size)
                   : qor::json::from_text<qor::Envelope>(
                         std::string_view(reinterpret_cast<const char*>(body.bytes.data()), size));
    if (!envelope) fail("plain reader: envelope: " + envelope.error().text());
    if (envelope->kind != kind) fail("plain reader: kind " + envelope->kind);
    return std::move(*envelope);
  }
  // in_place: the record of `envelope`'s payload, its views into it.
  template <class Record>
  static Record in_place(const qor::Envelope& envelope) {
    auto record = qor::json::detail::read_in_place<Record>(envelope.payload);
    if (!record) fail("plain reader: record: " + record.error().text());
    return *record;
  }
  static std::uint64_t data_size(std::string_view data_b64) {
    auto bytes = qor::decode_b64(data_b64);
    if (!bytes) fail("plain reader: base64: " + bytes.error().text());
    benchmark::DoNotOptimize(bytes->data());
    return bytes->size();
  }

  qor::NextSeq output_;
  std::unordered_map<std::uint64_t, qor::NextSeq> streams_;
};

// ---- One run of each reader ------------------------------------------------------

// A broker thread that writes the workload once the gate opens, then closes
// its end.
template <class W>
std::thread start_broker(const W& w, qor::IpcStream s, Gate& gate) {
  return std::thread([&w, &gate, s = std::move(s)]() mutable {
    gate.wait();
    if (!w.write_to(s)) fail(std::string("broker write failed: ") + W::kName);
  });
}

template <class W>
void check_amount(const W& w, std::uint64_t got, const char* reader) {
  if (got != w.decoded) {
    fail(std::string(reader) + " on " + W::kName + ": decoded " + std::to_string(got) + " not " +
         std::to_string(w.decoded));
  }
}

template <class W>
double run_next_event(const W& w) {
  auto link = connect_brain(std::nullopt);
  Gate gate;
  std::thread broker = start_broker(w, std::move(link.broker), gate);
  std::uint64_t amount = 0;
  const auto t0 = Clock::now();
  gate.open();
  for (std::int64_t i = 0; i < w.frames; ++i) {
    auto event = link.client.next_event(std::nullopt);
    if (!event) fail("next_event: " + event.error().text());
    const auto* e = std::get_if<typename W::Event>(&event->variant());
    if (e == nullptr) fail(std::string("next_event: not the event of ") + W::kName);
    amount += W::amount(*e);
    benchmark::DoNotOptimize(e);
  }
  const auto t1 = Clock::now();
  broker.join();
  check_amount(w, amount, "next_event");
  return seconds_between(t0, t1);
}

// A body larger than this goes into a block of its own, as the library's
// reader thread and PlainFrames read it.
constexpr std::size_t kBufferBytes = std::size_t{64} << 10;

template <class W>
double run_two_recv(const W& w, bool decode) {
  auto [client, broker_end] = local_connection();
  Gate gate;
  std::thread broker = start_broker(w, std::move(broker_end), gate);
  // Without decoding (the raw socket) every body goes into one reused buffer.
  std::vector<std::uint8_t> buffer(decode ? std::min(w.largest_body(), kBufferBytes)
                                          : w.largest_body());
  PlainDecoder decoder;
  std::uint64_t amount = 0;
  const auto t0 = Clock::now();
  gate.open();
  for (std::int64_t i = 0; i < w.frames; ++i) {
    if (!decode) {
      std::uint32_t length = 0;
      if (!read_raw_frame(client, buffer, length)) fail("raw reader: read failed");
      benchmark::DoNotOptimize(buffer.data());
      continue;
    }
    std::uint8_t prefix[4];
    if (!read_exact(client, prefix)) fail("two-recv reader: read failed");
    const std::uint32_t length = prefix_length(prefix);
    PlainBody body;
    std::uint8_t* into = buffer.data();
    if (length > buffer.size()) {
      body.owned.reset(static_cast<char*>(::operator new(length)));
      into = reinterpret_cast<std::uint8_t*>(body.owned.get());
    }
    body.bytes = std::span<const std::uint8_t>(into, length);
    if (!read_exact(client, std::span(into, length))) fail("two-recv reader: read failed");
    amount += decoder(W::kKind, std::move(body), static_cast<const typename W::Record*>(nullptr));
  }
  const auto t1 = Clock::now();
  broker.join();
  if (decode) check_amount(w, amount, "two-recv reader");
  return seconds_between(t0, t1);
}

template <class W>
double run_buffered(const W& w) {
  auto [client, broker_end] = local_connection();
  Gate gate;
  std::thread broker = start_broker(w, std::move(broker_end), gate);
  PlainFrames frames(kBufferBytes);
  PlainDecoder decoder;
  std::uint64_t amount = 0;
  const auto t0 = Clock::now();
  gate.open();
  for (std::int64_t i = 0; i < w.frames; ++i) {
    PlainBody body;
    if (!frames.next(client, body.bytes)) fail("buffered reader: read failed");
    body.owned = frames.take_large();
    amount += decoder(W::kKind, std::move(body), static_cast<const typename W::Record*>(nullptr));
  }
  const auto t1 = Clock::now();
  broker.join();
  check_amount(w, amount, "buffered reader");
  return seconds_between(t0, t1);
}

// ---- The comparison, under one affinity ------------------------------------------

const char* config_name(int cpus) { return cpus == 0 ? "any" : cpus == 3 ? "3cpu" : "2cpu"; }

template <class W>
void flow(benchmark::State& state, int cpus) {
  static const W w;  // built once, outside every timed part
  PinnedCpus pinned(cpus);
  const bool with_raw = std::is_same_v<W, StreamData>;
  std::vector<Contestant> contestants = {
      {"next_event", [] { return run_next_event(w); }},
      {"two_recv", [] { return run_two_recv(w, true); }},
      {"buffered", [] { return run_buffered(w); }},
  };
  if (with_raw) contestants.push_back({"raw", [] { return run_two_recv(w, false); }});
  // QOR_BENCH_READERS=next_event (a comma-separated list) runs only those
  // readers, so that a profile of the run shows one reader alone; the ratios
  // then cannot be formed and are not noted.
  if (const char* only = std::getenv("QOR_BENCH_READERS")) {
    const std::string list = std::string(",") + only + ",";
    std::vector<Contestant> kept;
    for (auto& c : contestants) {
      if (list.find("," + c.name + ",") != std::string::npos) kept.push_back(std::move(c));
    }
    for (auto _ : state) {
      state.SetIterationTime(0);
      for (int r = 0; r < kRounds; ++r) {
        for (const auto& c : kept) c.run();
      }
    }
    return;
  }

  const std::vector<std::vector<double>> seconds = timed_rounds(state, kRounds, contestants);

  const std::string key = std::string("flow/") + config_name(cpus) + "/" + W::kName + "/";
  const double mb = static_cast<double>(w.wire_bytes()) / 1e6;
  const double frames = static_cast<double>(w.frames);
  for (std::size_t i = 0; i < contestants.size(); ++i) {
    note_samples(key + contestants[i].name + "/MBps", inverted(seconds[i], mb));
    note_samples(key + contestants[i].name + "/us_per_frame", scaled(seconds[i], 1e6 / frames));
  }
  // Time ratios (below 1: next_event is faster), round by round.
  note_samples(key + "next_event/two_recv", per_round(seconds[0], seconds[1]));
  note_samples(key + "next_event/buffered", per_round(seconds[0], seconds[2]));
  if (with_raw) {
    // Bandwidth ratio: next_event's share of what the socket carries.
    note_samples(key + "next_event_of_raw", per_round(seconds[3], seconds[0]));
    note_samples(key + "buffered_of_raw", per_round(seconds[3], seconds[2]));
  }
  note_text(std::string("flow/") + config_name(cpus) + "/cpus", pinned.list());
  note_text(key + "frames", std::to_string(w.frames));
  note_text(key + "body_bytes",
            std::to_string(w.wire_bytes() / static_cast<std::size_t>(w.frames) - 4));

  state.counters["ne_MBps"] = spread_of(inverted(seconds[0], mb)).median;
  state.counters["two_MBps"] = spread_of(inverted(seconds[1], mb)).median;
  state.counters["buf_MBps"] = spread_of(inverted(seconds[2], mb)).median;
  state.counters["ne/two"] = spread_of(per_round(seconds[0], seconds[1])).median;
  state.counters["ne/buf"] = spread_of(per_round(seconds[0], seconds[2])).median;
  state.counters["rounds"] = kRounds;
}

template <class W>
void register_flow(int cpus) {
  benchmark::RegisterBenchmark((std::string("flow/") + config_name(cpus) + "/" + W::kName).c_str(),
                               [cpus](benchmark::State& s) { flow<W>(s, cpus); })
      ->UseManualTime()
      ->Iterations(1)
      ->Repetitions(1)  // repeated inside, in paired rounds
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

void register_flow_benchmarks() {
  for (const int cpus : {0, 3, 2}) {
    register_flow<SmallEvents>(cpus);
    register_flow<ListingReplies>(cpus);
    register_flow<StreamData>(cpus);
  }
}

}  // namespace qor_bench
