// Memory: what reading a large frame costs, each figure measured in a new
// process (the binary runs itself again: fork, then exec of /proc/self/exe
// with --memory-child), so that it is the same whatever ran before it. A
// forked child alone would inherit the parent's heap, its freed blocks and
// its allocator's adjusted thresholds. The peak (VmHWM) is reset right
// before the measured part, after a probe has shown that a reset really
// lowers it on this kernel; every growth is over the resident size (VmRSS)
// at that moment, with the input already in memory.
//
//   memory/read_16MiB_frame      codec::read_frame of one 16 MiB
//                                "net-stream-data" frame: allocations (the
//                                body must be one) and peak growth.
//   memory/worst/I/D             decoder D (the library and each peer) over
//                                a 16 MiB worst case I: a dense array of
//                                zeros (the most values per byte), a million
//                                small objects, an object of distinct keys;
//                                peak growth and time.
//   memory/table/I/P             one 16 MiB frame (I: "net-stream-data",
//                                or the dense array of zeros) through path
//                                P (codec::read_frame, or the client's
//                                next_event with a broker thread writing
//                                it): peak growth, what is held afterwards
//                                (resident size with the result still held,
//                                over the same baseline) and time.
//   memory/data_frame/S/P        a run of "net-stream-data" frames of S
//                                (1 MiB or 16 MiB) through next_event (the
//                                Base64 read in place) or read_envelope +
//                                from_value<NetStreamData> + decode_b64
//                                (its text copied into a std::string first):
//                                time per frame and peak growth.
// All but the last fix glibc's mmap threshold at 128 KiB (every large block
// freshly mapped, and unmapped when freed); the last leaves glibc as the
// environment sets it (GLIBC_TUNABLES is inherited by the new process), as
// a user's program has it.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <rapidjson/document.h>

#include <simdjson.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "alloc_count.hpp"
#include "benches.hpp"
#include "corpus.hpp"
#include "fair_rapidjson.hpp"
#include "qor/base64.hpp"
#include "qor/brain.hpp"
#include "qor/codec.hpp"
#include "qor/json/reader.hpp"

namespace qor_bench {
namespace {

// A read stream over one frame in memory, served `times` times.
struct RepeatStream {
  std::span<const std::uint8_t> frame;
  std::size_t times = 1;
  std::size_t at = 0;
  qor::Result<std::size_t> read(std::span<std::uint8_t> b) {
    if (at == frame.size() && times > 1) {
      at = 0;
      --times;
    }
    const std::size_t n = std::min(b.size(), frame.size() - at);
    std::memcpy(b.data(), frame.data() + at, n);
    at += n;
    return n;
  }
};

// What a measuring process sends back, as plain bytes through a pipe.
struct Measured {
  bool ok = false;
  bool peak_reset = false;   // the reset was accepted and the probe showed it works
  double seconds = 0;        // the whole measured part
  double first_seconds = 0;  // its first frame (the frame runs)
  std::size_t frames = 1;
  std::size_t body_len = 0;
  std::size_t resident_before = 0;  // the baseline
  std::size_t peak = 0;
  std::size_t held = 0;  // resident size after the last frame, its result still held
  alloc::Tally tally;
};

// reset_works: touches a 64 MiB mapping, releases it, and checks that the
// peak showed it and that a reset brings the peak back to the resident size.
bool reset_works() {
  constexpr std::size_t kProbe = std::size_t{64} << 20;
  constexpr std::size_t kSlack = std::size_t{8} << 20;
  const std::size_t before = rss::resident();
  void* p = ::mmap(nullptr, kProbe, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  std::memset(p, 1, kProbe);
  ::munmap(p, kProbe);
  const bool seen = rss::peak() >= before + kProbe - kSlack;
  if (!rss::reset_peak()) return false;
  return seen && rss::peak() <= rss::resident() + kSlack;
}

// The frames of the frame runs: "data_1MiB" and "data_16MiB" are
// "net-stream-data" bodies (the latter the largest a frame carries), their
// seq rewritten for each frame; "zeros" the worst case below.
constexpr std::uint64_t kFirstSeq = 1'000'000'000'000;  // every seq of a run has 13 digits
StreamDataBody run_body(std::string_view input);

// What one frame leaves its reader holding, as a user would keep it: the
// envelope (codec::read_frame, read_envelope of a frame that is not data),
// the event (next_event) or the decoded bytes (read_envelope, from_value,
// decode_b64).
struct Held {
  std::optional<qor::Envelope> envelope;
  std::optional<qor::BrainEvent> event;
  qor::Bytes bytes;
};

// read_one: the next frame through `path` ("next_event" or
// "read_envelope") of `client`; false when it is not the frame sent.
bool read_one(qor::BrainClient& client, std::string_view path, std::size_t data_bytes, Held& held) {
  if (path == "next_event") {
    auto event = client.next_event(std::nullopt);
    if (!event) fail("next_event: " + event.error().text());
    held.event.emplace(std::move(*event));
    if (data_bytes == 0) {
      return std::holds_alternative<qor::BrainEvent::Unrecognized>(held.event->variant());
    }
    const auto* e = std::get_if<qor::BrainEvent::NetStreamData>(&held.event->variant());
    return e != nullptr && e->data.size() == data_bytes;
  }
  auto envelope = client.read_envelope(std::nullopt);
  if (!envelope) fail("read_envelope: " + envelope.error().text());
  if (data_bytes == 0) {
    held.envelope.emplace(std::move(*envelope));
    return true;
  }
  auto record = qor::json::from_value<qor::NetStreamData>(std::move(envelope->payload));
  if (!record) fail("from_value: " + record.error().text());
  auto bytes = qor::decode_b64(record->data_b64);
  if (!bytes) fail("decode_b64: " + bytes.error().text());
  held.bytes = std::move(*bytes);
  return held.bytes.size() == data_bytes;
}

// measure_frames: `frames` frames of `input` through `path`
// ("read_frame": codec::read_frame over the frame in memory; "next_event"
// and "read_envelope": the client, with a broker thread of this process
// writing them through the library's local socket). The baseline is taken
// with the input in memory (and the connection made); each result is
// released before the next frame is read, the last one held until the
// resident size has been read. `fixed`: glibc's mmap threshold fixed at
// 128 KiB (every large block freshly mapped).
Measured measure_frames(std::string_view path, std::string_view input, std::size_t frames,
                        bool fixed) {
  using Clock = std::chrono::steady_clock;
  if (fixed) mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  Measured m;
  m.frames = frames;
  const bool probe = reset_works();
  StreamDataBody body = run_body(input);
  m.body_len = body.text.size();
  const std::size_t data_bytes = body.data_b64_len / 4 * 3;
  std::string frame = frame_of(body.text);
  std::string().swap(body.text);
  const auto frame_bytes =
      std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size());

  std::optional<BrainLink> link;
  std::thread broker;
  Gate gate;
  if (path != "read_frame") {
    if (path != "next_event" && path != "read_envelope") fail("no path " + std::string(path));
    link.emplace(connect_brain(std::nullopt));
    // The broker rewrites the seq of its one frame for each write, so that
    // the client takes every frame as the next one.
    broker = std::thread([&] {
      gate.wait();
      for (std::size_t i = 0; i < frames; ++i) {
        if (body.seq_digits > 0) {
          const std::string seq = std::to_string(kFirstSeq + i);  // as many digits as the first
          std::copy(
              seq.begin(), seq.end(),
              frame.begin() + static_cast<std::ptrdiff_t>(qor::FRAME_PREFIX_LEN + body.seq_at));
        }
        if (!write_all(link->broker, frame)) fail("broker write failed");
      }
    });
  }
  RepeatStream stream{frame_bytes, frames};
  Held held;
  bool ok = true;
  m.resident_before = rss::resident();
  m.peak_reset = rss::reset_peak() && probe;
  alloc::start();
  const auto t0 = Clock::now();
  gate.open();
  for (std::size_t i = 0; i < frames; ++i) {
    held = Held{};
    if (path == "read_frame") {
      auto envelope = qor::codec::read_frame(stream);
      ok = ok && envelope.has_value() && envelope->kind == (data_bytes ? "net-stream-data" : "x");
      if (envelope) held.envelope.emplace(std::move(*envelope));
    } else {
      ok = read_one(link->client, path, data_bytes, held) && ok;
    }
    if (i == 0) m.first_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  const auto t1 = Clock::now();
  m.tally = alloc::stop();
  m.held = rss::resident();
  m.peak = rss::peak();
  m.ok = ok;
  m.seconds = std::chrono::duration<double>(t1 - t0).count();
  if (broker.joinable()) broker.join();
  return m;
}

// ---- The worst cases -----------------------------------------------------------

constexpr const char* kWorstInputs[] = {"zeros", "objects", "keys"};
// RapidJSON with its default allocators leads: it is how its users run it.
constexpr const char* kWorstDecoders[] = {"qor",          "rapidjson_default", "rapidjson_pooled",
                                          "simdjson_dom", "simdjson_ondemand", "nlohmann"};
constexpr std::size_t kObjects = 1'000'000;

// worst_text: a valid envelope of exactly MAX_FRAME_LEN bytes. "zeros": the
// payload is [0,0,...] (one space after '[' when the parity needs it);
// "objects": [{"a":1},...] of kObjects items, blanks before the closing brace
// fill it to size; "keys": one object of distinct keys
// {"k10000000":0,"k10000001":1,...} (each value its index mod 10), blanks
// likewise. `expect` is what the walk below must find: elements (or
// members) counted plus their numbers added.
std::string worst_text(std::string_view input, std::size_t& expect) {
  const std::string head = R"({"protocol_version":1,"kind":"x","payload":)";
  std::string out = head;
  out.reserve(qor::MAX_FRAME_LEN);
  if (input == "zeros") {
    // head + "[0" + ",0" * k + "]}" == MAX_FRAME_LEN
    out += '[';
    std::size_t rest = qor::MAX_FRAME_LEN - out.size() - 3;
    if (rest % 2 != 0) {
      out += ' ';
      --rest;
    }
    expect = 1 + rest / 2;
    out += '0';
    for (std::size_t i = 1; i < expect; ++i) out += ",0";
    out += "]}";
  } else if (input == "objects") {
    expect = 2 * kObjects;
    out += '[';
    for (std::size_t i = 0; i < kObjects; ++i) out += i ? R"(,{"a":1})" : R"({"a":1})";
    out += ']';
    out.append(qor::MAX_FRAME_LEN - out.size() - 1, ' ');
    out += '}';
  } else if (input == "keys") {
    expect = 0;
    out += '{';
    for (std::uint64_t i = 0; out.size() + 24 < qor::MAX_FRAME_LEN; ++i) {
      if (i) out.push_back(',');
      out += "\"k" + std::to_string(10'000'000 + i) + "\":" + std::to_string(i % 10);
      expect += 1 + i % 10;
    }
    out += '}';
    out.append(qor::MAX_FRAME_LEN - out.size() - 1, ' ');
    out += '}';
  } else {
    fail("no worst case named " + std::string(input));
  }
  if (out.size() != qor::MAX_FRAME_LEN) fail("worst case of the wrong size");
  return out;
}

StreamDataBody run_body(std::string_view input) {
  if (input == "data_1MiB") return stream_data_body(1, kFirstSeq, std::size_t{1} << 20);
  if (input == "data_16MiB") {
    const std::size_t overhead = stream_data_body(1, kFirstSeq, 0).text.size();
    return stream_data_body(1, kFirstSeq, (qor::MAX_FRAME_LEN - overhead) / 4 * 4);
  }
  StreamDataBody zeros;
  std::size_t expect = 0;
  zeros.text = worst_text(input, expect);
  return zeros;
}

// The walk every decoder does after its parse, so that each is checked to
// have read every element: the elements (or the members of "keys") counted
// and their numbers added ("zeros": each must be the integer 0; "objects":
// each an object whose "a" is 1; "keys": each member's value an integer,
// its key looked at). Returns the count plus the sum, which must be the
// `expect` of worst_text.
std::size_t walk_qor(const qor::json::Value& payload) {
  std::size_t n = 0;
  if (payload.type() == qor::json::Value::Type::Object) {
    for (const auto& m : payload.as_object()) {
      benchmark::DoNotOptimize(m.key);
      n += 1 + m.value.as_uint();
    }
    return n;
  }
  for (const auto& v : payload.as_array()) {
    ++n;
    if (v.type() == qor::json::Value::Type::Object) {
      const auto* a = v.find("a");
      if (a == nullptr) fail("no member a");
      n += a->as_uint();
    } else {
      n += v.as_uint();
    }
  }
  return n;
}

std::size_t walk_rapidjson(const rapidjson::Value& d) {
  if (!d.IsObject() || !d.HasMember("protocol_version") || !d["protocol_version"].IsUint() ||
      !d.HasMember("kind") || !d["kind"].IsString() || !d.HasMember("payload") ||
      !(d["payload"].IsArray() || d["payload"].IsObject())) {
    fail("rapidjson: not an envelope");
  }
  std::size_t n = 0;
  const rapidjson::Value& payload = d["payload"];
  if (payload.IsObject()) {
    for (const auto& m : payload.GetObject()) {
      if (!m.value.IsUint64()) fail("not a u64");
      benchmark::DoNotOptimize(m.name.GetString());
      n += 1 + m.value.GetUint64();
    }
    return n;
  }
  for (const auto& v : payload.GetArray()) {
    ++n;
    if (v.IsObject()) {
      const auto it = v.FindMember("a");
      if (it == v.MemberEnd() || !it->value.IsUint64()) fail("no member a");
      n += it->value.GetUint64();
    } else {
      if (!v.IsUint64()) fail("not a u64");
      n += v.GetUint64();
    }
  }
  return n;
}

std::size_t walk_simdjson_dom(simdjson::dom::element d) {
  if (d["protocol_version"].get_uint64().value() > UINT32_MAX) fail("not a u32");
  benchmark::DoNotOptimize(d["kind"].get_string().value());
  std::size_t n = 0;
  const simdjson::dom::element payload = d["payload"].value();
  if (payload.is_object()) {
    // Held by value: value() hands out a reference into its temporary.
    const simdjson::dom::object members = payload.get_object().value();
    for (const simdjson::dom::key_value_pair m : members) {
      benchmark::DoNotOptimize(m.key);
      n += 1 + m.value.get_uint64().value();
    }
    return n;
  }
  const simdjson::dom::array items = payload.get_array().value();
  for (simdjson::dom::element v : items) {
    ++n;
    n += v.is_object() ? v["a"].get_uint64().value() : v.get_uint64().value();
  }
  return n;
}

std::size_t walk_simdjson_ondemand(simdjson::ondemand::document& d) {
  simdjson::ondemand::object o = d.get_object().value();
  if (o["protocol_version"].get_uint64().value() > UINT32_MAX) fail("not a u32");
  benchmark::DoNotOptimize(o["kind"].get_string().value());
  std::size_t n = 0;
  simdjson::ondemand::value payload = o["payload"].value();
  if (payload.type().value() == simdjson::ondemand::json_type::object) {
    for (auto m : payload.get_object()) {
      benchmark::DoNotOptimize(m.unescaped_key().value());
      n += 1 + m.value().get_uint64().value();
    }
    return n;
  }
  for (auto item : payload.get_array()) {
    simdjson::ondemand::value v = item.value();
    ++n;
    if (v.type().value() == simdjson::ondemand::json_type::object) {
      n += v["a"].get_uint64().value();
    } else {
      n += v.get_uint64().value();
    }
  }
  return n;
}

std::size_t walk_nlohmann(const nlohmann::json& d) {
  if (d.at("protocol_version").get<std::uint32_t>() > UINT32_MAX) fail("not a u32");
  benchmark::DoNotOptimize(d.at("kind").get_ref<const std::string&>());
  std::size_t n = 0;
  const nlohmann::json& payload = d.at("payload");
  if (payload.is_object()) {
    for (auto it = payload.begin(); it != payload.end(); ++it) {
      benchmark::DoNotOptimize(it.key());
      n += 1 + it.value().get<std::uint64_t>();
    }
    return n;
  }
  for (const auto& v : payload) {
    ++n;
    n += v.is_object() ? v.at("a").get<std::uint64_t>() : v.get<std::uint64_t>();
  }
  return n;
}

// measure_worst_in_child: one decoder over one worst case. The input is made
// before the measurement, in the form the decoder reads it from, as a
// reader would hold its frame body: the text for the library and nlohmann,
// a mutable NUL-terminated copy for RapidJSON's in-place parse, a padded
// copy for simdjson. Peak growth is over the resident size with the input
// already there; it includes all the decoder's own memory (DOM, stacks,
// parser buffers), which is released only after the peak is read.
Measured measure_worst_in_child(std::string_view input, std::string_view decoder) {
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  Measured m;
  const bool probe = reset_works();
  std::size_t expect = 0;
  std::string text = worst_text(input, expect);
  m.body_len = text.size();
  std::string mutable_text;
  std::optional<simdjson::padded_string> padded;
  qor::json::detail::Block body;
  if (decoder == "qor") {
    // As the frame reader holds a body too large for its buffer: a block of
    // its own, which the payload keeps.
    body.reset(static_cast<char*>(::operator new(text.size())));
    std::memcpy(body.get(), text.data(), text.size());
    std::string().swap(text);
  } else if (decoder.starts_with("rapidjson")) {
    mutable_text = text;  // its NUL terminator is the one ParseInsitu needs
    std::string().swap(text);
  } else if (decoder.starts_with("simdjson")) {
    padded.emplace(text);
    std::string().swap(text);
  }
  m.resident_before = rss::resident();
  m.peak_reset = rss::reset_peak() && probe;
  std::size_t got = 0;
  const auto t0 = std::chrono::steady_clock::now();
  if (decoder == "qor") {
    auto e = qor::json::detail::from_owned_text<qor::Envelope>(std::move(body), m.body_len);
    if (!e) fail("qor: the worst case does not decode");
    got = walk_qor(e->payload);
    m.peak = rss::peak();
  } else if (decoder == "rapidjson_pooled") {
    // The setup of the speed comparisons (fair_rapidjson.hpp): the values
    // and the parse stack each on a pool, so that every growth of the stack
    // leaves its previous block in the pool until the document goes.
    FairRapidJson rj;
    auto& d = rj.parse(mutable_text.data());
    if (d.HasParseError()) fail("rapidjson: the worst case does not parse");
    got = walk_rapidjson(d);
    m.peak = rss::peak();
  } else if (decoder == "rapidjson_default") {
    // RapidJSON as its users run it: its default allocators (a pool for the
    // values, the parse stack on malloc, which frees each grown stack at
    // once), in place and validating.
    rapidjson::Document d;
    d.ParseInsitu<rapidjson::kParseValidateEncodingFlag>(mutable_text.data());
    if (d.HasParseError()) fail("rapidjson: the worst case does not parse");
    got = walk_rapidjson(d);
    m.peak = rss::peak();
  } else if (decoder == "simdjson_dom") {
    simdjson::dom::parser parser;
    got = walk_simdjson_dom(parser.parse(*padded).value());
    m.peak = rss::peak();
  } else if (decoder == "simdjson_ondemand") {
    simdjson::ondemand::parser parser;
    simdjson::ondemand::document d = parser.iterate(*padded).value();
    got = walk_simdjson_ondemand(d);
    m.peak = rss::peak();
  } else if (decoder == "nlohmann") {
    got = walk_nlohmann(nlohmann::json::parse(text));
    m.peak = rss::peak();
  } else {
    fail("no decoder named " + std::string(decoder));
  }
  const auto t1 = std::chrono::steady_clock::now();
  m.ok = got == expect;
  m.seconds = std::chrono::duration<double>(t1 - t0).count();
  return m;
}

// measure: the binary run again as `qor_bench --memory-child FD JOB...`
// (memory_child_main), and what it measured.
Measured measure(std::vector<std::string> job) {
  int fds[2];
  if (::pipe(fds) != 0) fail("pipe failed");
  // Everything exec needs is made before the fork: the child of a process
  // with threads may only make async-signal-safe calls until it execs.
  std::vector<std::string> args = {"qor_bench", "--memory-child", std::to_string(fds[1])};
  args.insert(args.end(), job.begin(), job.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) fail("fork failed");
  if (child == 0) {
    ::close(fds[0]);
    ::execv("/proc/self/exe", argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  Measured m;
  auto* p = reinterpret_cast<char*>(&m);
  std::size_t done = 0;
  while (done < sizeof m) {
    const ssize_t n = ::read(fds[0], p + done, sizeof m - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (done != sizeof m || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail("the measuring process failed (status " + std::to_string(status) + ")");
  }
  return m;
}

// over_baseline: `resident` (the peak, or what is held) over the baseline in
// bytes; -1 when the kernel would not reset the peak.
double over_baseline(const Measured& m, std::size_t resident) {
  if (!m.peak_reset) return -1;
  return static_cast<double>(resident) - static_cast<double>(m.resident_before);
}

// in_mib: a median of over_baseline figures in MiB (-1 stays -1).
double in_mib(const std::vector<double>& bytes) {
  const double median = spread_of(bytes).median;
  return median < 0 ? -1 : median / (1 << 20);
}

void read_16mib_frame(benchmark::State& state) {
  Measured m;
  for (auto _ : state) {
    m = measure({"frame"});
    if (!m.ok) fail("the 16 MiB frame did not decode");
    state.SetIterationTime(m.seconds);
  }
  const auto body = static_cast<double>(m.body_len);
  std::size_t body_allocs = 0;
  for (std::size_t i = 0; i < std::min(m.tally.large_count, m.tally.large_sizes.size()); ++i) {
    if (m.tally.large_sizes[i] == m.body_len) ++body_allocs;
  }
  state.counters["body_MiB"] = body / (1 << 20);
  state.counters["body_allocs"] = static_cast<double>(body_allocs);
  state.counters["large_allocs"] = static_cast<double>(m.tally.large_count);
  state.counters["allocs"] = static_cast<double>(m.tally.count);
  state.counters["alloc_per_body"] = static_cast<double>(m.tally.bytes) / body;
  const double peak = over_baseline(m, m.peak);
  state.counters["peak_rss_per_body"] = peak < 0 ? -1 : peak / body;
  state.counters["peak_reset_works"] = m.peak_reset ? 1 : 0;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(m.body_len));
}

// worst_case: one decoder over one worst case, in a new process each
// iteration; the peak resident growth in MiB and over the body, and the time.
void worst_case(benchmark::State& state, const char* input, const char* decoder) {
  Measured m;
  std::vector<double> growth;
  for (auto _ : state) {
    m = measure({"worst", input, decoder});
    if (!m.ok) fail(std::string(decoder) + " did not read every element of " + input);
    state.SetIterationTime(m.seconds);
    growth.push_back(over_baseline(m, m.peak));
  }
  const double mib = in_mib(growth);
  state.counters["peak_MiB"] = mib;
  state.counters["peak_per_body"] =
      mib < 0 ? -1 : mib * (1 << 20) / static_cast<double>(m.body_len);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(m.body_len));
}

// frame_run: `frames` frames of `input` through `path`, in a new process
// each iteration (measure_frames, `fixed` as there): the medians of the peak growth and of what
// is held after the last frame (MiB), of the first frame's time and of the
// time per frame of the others (the first again when there is one frame);
// the iteration's time is the latter.
void frame_run(benchmark::State& state, const char* path, const char* input, std::size_t frames,
               bool fixed) {
  Measured m;
  std::vector<double> peak, held, first_ms, frame_ms;
  for (auto _ : state) {
    m = measure({"run", path, input, std::to_string(frames), fixed ? "fixed" : "environment"});
    if (!m.ok) fail(std::string(path) + " did not read every frame of " + input);
    const double per_frame =
        frames > 1 ? (m.seconds - m.first_seconds) / static_cast<double>(frames - 1) : m.seconds;
    state.SetIterationTime(per_frame);
    peak.push_back(over_baseline(m, m.peak));
    held.push_back(over_baseline(m, m.held));
    first_ms.push_back(m.first_seconds * 1e3);
    frame_ms.push_back(per_frame * 1e3);
  }
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["body_MiB"] = static_cast<double>(m.body_len) / (1 << 20);
  state.counters["peak_MiB"] = in_mib(peak);
  state.counters["held_MiB"] = in_mib(held);
  state.counters["first_ms"] = spread_of(first_ms).median;
  state.counters["ms_per_frame"] = spread_of(frame_ms).median;
}

}  // namespace

int memory_child_main(int argc, char** argv) {
  if (argc < 2) return 1;
  const int fd = std::atoi(argv[0]);
  const std::string_view job = argv[1];
  Measured m;
  if (job == "frame" && argc == 2) {
    m = measure_frames("read_frame", "data_16MiB", 1, true);
  } else if (job == "worst" && argc == 4) {
    m = measure_worst_in_child(argv[2], argv[3]);
  } else if (job == "run" && argc == 6) {
    m = measure_frames(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10),
                       std::string_view(argv[5]) == "fixed");
  } else {
    return 1;
  }
  const auto* p = reinterpret_cast<const char*>(&m);
  for (std::size_t done = 0; done < sizeof m;) {
    const ssize_t n = ::write(fd, p + done, sizeof m - done);
    if (n <= 0) return 1;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

void register_memory_benchmarks() {
  const auto in_processes = [](benchmark::internal::Benchmark* b) {
    b->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
  };
  in_processes(benchmark::RegisterBenchmark("memory/read_16MiB_frame", read_16mib_frame));
  for (const char* input : kWorstInputs) {
    for (const char* decoder : kWorstDecoders) {
      in_processes(benchmark::RegisterBenchmark(
          (std::string("memory/worst/") + input + "/" + decoder).c_str(),
          [=](benchmark::State& s) { worst_case(s, input, decoder); }));
    }
  }
  // The rows of the memory table: one 16 MiB frame on each path, every
  // large block freshly mapped and unmapped when freed, so that what is
  // held afterwards is what the result holds (under glibc's dynamic
  // threshold the setup's own frees would make the allocator keep freed
  // blocks of up to their size).
  for (const char* input : {"data_16MiB", "zeros"}) {
    for (const char* path : {"read_frame", "next_event"}) {
      in_processes(benchmark::RegisterBenchmark(
          (std::string("memory/table/") + input + "/" + path).c_str(),
          [=](benchmark::State& s) { frame_run(s, path, input, 1, true); }));
    }
  }
  // A run of data frames on the client's two ways of reading them, with
  // glibc as the environment sets it (its trim and mmap thresholds decide
  // whether each frame's blocks are faulted in afresh).
  struct DataRun {
    const char* size;
    const char* input;
    std::size_t frames;
  };
  constexpr DataRun kDataRuns[] = {{"1MiB", "data_1MiB", 32}, {"16MiB", "data_16MiB", 6}};
  for (const DataRun& run : kDataRuns) {
    for (const char* path : {"next_event", "read_envelope"}) {
      in_processes(benchmark::RegisterBenchmark(
          (std::string("memory/data_frame/") + run.size + "/" + path).c_str(),
          [=](benchmark::State& s) { frame_run(s, path, run.input, run.frames, false); }));
    }
  }
}

}  // namespace qor_bench
