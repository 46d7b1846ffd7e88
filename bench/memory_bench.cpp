// Reading one 16 MiB frame: how many allocations the body takes and how far
// resident memory peaks above where it started, relative to the body size.
//
// Measured in a new process: the binary runs itself again (fork, then exec
// of /proc/self/exe with --memory-child), so the figure is the same whatever
// ran before it. A forked child alone would inherit the parent's heap, its
// freed blocks and its allocator's adjusted thresholds. There the allocator
// is also told to map every large block afresh (M_MMAP_THRESHOLD fixed), and
// the peak (VmHWM) is reset right before the read, after a probe has shown
// that a reset really lowers it on this kernel.
//
// The worst cases of a decoder's memory: a frame of the largest size whose
// payload is a dense array of zeros (the most values per byte), and one of a
// million small objects; for the library and each peer, each in a new
// process of its own, peak resident growth and time.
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
#include <vector>

#include "alloc_count.hpp"
#include "benches.hpp"
#include "corpus.hpp"
#include "fair_rapidjson.hpp"
#include "qor/codec.hpp"
#include "qor/json/reader.hpp"

namespace qor_bench {
namespace {

// A read stream over bytes in memory.
struct MemoryStream {
  std::span<const std::uint8_t> rest;
  qor::Result<std::size_t> read(std::span<std::uint8_t> b) {
    const std::size_t n = std::min(b.size(), rest.size());
    std::memcpy(b.data(), rest.data(), n);
    rest = rest.subspan(n);
    return n;
  }
};

struct Measured {
  bool ok = false;
  bool peak_reset = false;  // the reset was accepted and the probe showed it works
  double seconds = 0;
  std::size_t body_len = 0;
  std::size_t resident_before = 0;
  std::size_t peak = 0;
  alloc::Tally tally;
};

// The largest "net-stream-data" body that fits a frame.
std::string largest_data_body() {
  const std::size_t overhead = stream_data_body(1, 1, 0).text.size();
  return stream_data_body(1, 1, (qor::MAX_FRAME_LEN - overhead) / 4 * 4).text;
}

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

Measured measure_in_child() {
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  Measured m;
  const bool probe = reset_works();
  const std::string frame = frame_of(largest_data_body());
  m.body_len = frame.size() - qor::FRAME_PREFIX_LEN;
  MemoryStream stream{std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size())};
  m.resident_before = rss::resident();
  m.peak_reset = rss::reset_peak() && probe;
  alloc::start();
  const auto t0 = std::chrono::steady_clock::now();
  auto envelope = qor::codec::read_frame(stream);
  const auto t1 = std::chrono::steady_clock::now();
  m.tally = alloc::stop();
  m.peak = rss::peak();
  m.ok = envelope.has_value() && envelope->kind == "net-stream-data";
  m.seconds = std::chrono::duration<double>(t1 - t0).count();
  return m;
}

// ---- The worst cases -----------------------------------------------------------

constexpr const char* kWorstInputs[] = {"zeros", "objects"};
constexpr const char* kWorstDecoders[] = {
    "qor",          "rapidjson_fair",    "rapidjson_malloc_stack",
    "simdjson_dom", "simdjson_ondemand", "nlohmann"};
constexpr std::size_t kObjects = 1'000'000;

// worst_text: a valid envelope of exactly MAX_FRAME_LEN bytes. "zeros": the
// payload is [0,0,...] (one space after '[' when the parity needs it);
// "objects": [{"a":1},...] of kObjects items, blanks before the closing brace
// fill it to size. `items` is how many elements the payload has.
std::string worst_text(std::string_view input, std::size_t& items) {
  const std::string head = R"({"protocol_version":1,"kind":"x","payload":[)";
  std::string out = head;
  if (input == "zeros") {
    // head + "0" + ",0" * k + "]}" == MAX_FRAME_LEN
    std::size_t rest = qor::MAX_FRAME_LEN - head.size() - 3;
    if (rest % 2 != 0) {
      out += ' ';
      --rest;
    }
    items = 1 + rest / 2;
    out += '0';
    out.reserve(qor::MAX_FRAME_LEN);
    for (std::size_t i = 1; i < items; ++i) out += ",0";
    out += "]}";
  } else {
    items = kObjects;
    out.reserve(qor::MAX_FRAME_LEN);
    for (std::size_t i = 0; i < items; ++i) out += i ? R"(,{"a":1})" : R"({"a":1})";
    out += ']';
    out.append(qor::MAX_FRAME_LEN - out.size() - 1, ' ');
    out += '}';
  }
  if (out.size() != qor::MAX_FRAME_LEN) fail("worst case of the wrong size");
  return out;
}

// The walk every decoder does after its parse, so that each is checked to
// have read every element: the elements counted and their numbers added
// ("zeros": each must be the integer 0; "objects": each an object whose
// "a" is 1). Returns elements + sum, which must be items (zeros) or 2 * items.
std::size_t walk_qor(const qor::json::Value& payload) {
  std::size_t n = 0;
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
      !d["payload"].IsArray()) {
    fail("rapidjson: not an envelope");
  }
  std::size_t n = 0;
  for (const auto& v : d["payload"].GetArray()) {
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
  // Held by value: value() hands out a reference into its temporary.
  const simdjson::dom::array payload = d["payload"].get_array().value();
  for (simdjson::dom::element v : payload) {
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
  for (auto item : o["payload"].get_array()) {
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
  for (const auto& v : d.at("payload")) {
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
  std::size_t items = 0;
  std::string text = worst_text(input, items);
  const std::size_t expect = input == "zeros" ? items : 2 * items;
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
  } else if (decoder == "rapidjson_fair") {
    FairRapidJson rj;
    auto& d = rj.parse(mutable_text.data());
    if (d.HasParseError()) fail("rapidjson: the worst case does not parse");
    got = walk_rapidjson(d);
    m.peak = rss::peak();
  } else if (decoder == "rapidjson_malloc_stack") {
    // RapidJSON's defaults for the allocators (a pool for the values, the
    // stack on malloc, which frees each grown stack at once), still in place
    // and validating.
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

Measured measure(const char* input = nullptr, const char* decoder = nullptr) {
  int fds[2];
  if (::pipe(fds) != 0) fail("pipe failed");
  // Everything exec needs is made before the fork: the child of a process
  // with threads may only make async-signal-safe calls until it execs.
  const std::string fd_text = std::to_string(fds[1]);
  char arg0[] = "qor_bench";
  char arg1[] = "--memory-child";
  std::vector<char> arg2(fd_text.begin(), fd_text.end());
  arg2.push_back('\0');
  std::vector<char> arg3, arg4;
  if (input != nullptr) {
    arg3.assign(input, input + std::strlen(input) + 1);
    arg4.assign(decoder, decoder + std::strlen(decoder) + 1);
  }
  char* const argv[] = {
      arg0,   arg1, arg2.data(), input ? arg3.data() : nullptr, input ? arg4.data() : nullptr,
      nullptr};
  const pid_t child = ::fork();
  if (child < 0) fail("fork failed");
  if (child == 0) {
    ::close(fds[0]);
    ::execv("/proc/self/exe", argv);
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

void read_16mib_frame(benchmark::State& state) {
  Measured m;
  for (auto _ : state) {
    m = measure();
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
  state.counters["peak_rss_per_body"] = m.peak_reset && m.peak >= m.resident_before
                                            ? static_cast<double>(m.peak - m.resident_before) / body
                                            : -1;  // the kernel would not reset the peak
  state.counters["peak_reset_works"] = m.peak_reset ? 1 : 0;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(m.body_len));
}

// worst_case: one decoder over one worst case, in a new process each
// iteration; the peak resident growth in MiB and over the body, and the time.
void worst_case(benchmark::State& state, const char* input, const char* decoder) {
  Measured m;
  std::vector<double> growth;
  for (auto _ : state) {
    m = measure(input, decoder);
    if (!m.ok) fail(std::string(decoder) + " did not read every element of " + input);
    state.SetIterationTime(m.seconds);
    growth.push_back(m.peak_reset && m.peak >= m.resident_before
                         ? static_cast<double>(m.peak - m.resident_before)
                         : -1);
  }
  const double median = spread_of(growth).median;
  state.counters["peak_MiB"] = median < 0 ? -1 : median / (1 << 20);
  state.counters["peak_per_body"] = median < 0 ? -1 : median / static_cast<double>(m.body_len);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(m.body_len));
}

}  // namespace

int memory_child_main(const char* fd_text, const char* input, const char* decoder) {
  const int fd = std::atoi(fd_text);
  const Measured m = input != nullptr ? measure_worst_in_child(input, decoder) : measure_in_child();
  const auto* p = reinterpret_cast<const char*>(&m);
  for (std::size_t done = 0; done < sizeof m;) {
    const ssize_t n = ::write(fd, p + done, sizeof m - done);
    if (n <= 0) return 1;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

void register_memory_benchmarks() {
  benchmark::RegisterBenchmark("memory/read_16MiB_frame", read_16mib_frame)
      ->UseManualTime()
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  for (const char* input : kWorstInputs) {
    for (const char* decoder : kWorstDecoders) {
      benchmark::RegisterBenchmark((std::string("memory/worst/") + input + "/" + decoder).c_str(),
                                   [=](benchmark::State& s) { worst_case(s, input, decoder); })
          ->UseManualTime()
          ->Iterations(3)
          ->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace qor_bench
