// The bench binary: runs every benchmark family, prints Google Benchmark's
// usual table, then the ratios the library must hold, each with its verdict,
// as a Markdown table. Exits 0 even when a ratio falls short (the run is a
// measurement, not a test); --require makes a shortfall exit 1.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "benches.hpp"

namespace qor_bench {
namespace {

struct Figures {
  double seconds_per_item = 0;  // real time per iteration
  std::map<std::string, double> counters;
};

// Keeps every run's figures, by registered name, besides printing them.
class Collector : public benchmark::ConsoleReporter {
 public:
  Collector() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // With --benchmark_repetitions, the median of the repetitions is
      // reported after them and takes their place.
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.error_occurred || !(r.run_type == Run::RT_Iteration || median)) continue;
      Figures f;
      f.seconds_per_item =
          r.iterations ? r.real_accumulated_time / static_cast<double>(r.iterations) : 0;
      for (const auto& [name, counter] : r.counters) f.counters[name] = counter.value;
      figures[r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args)] =
          f;
    }
  }
  std::map<std::string, Figures> figures;
};

enum class Must { AtLeast, Below, Equal, None };

struct Line {
  std::string measure;
  double value;
  Must must;
  double bound;
};

std::string show(double v) {
  char buf[64];
  if (std::isnan(v)) return "n/a";
  std::snprintf(buf, sizeof buf,
                std::fabs(v) >= 100  ? "%.0f"
                : std::fabs(v) >= 10 ? "%.1f"
                                     : "%.2f",
                v);
  return buf;
}

class Summary {
 public:
  explicit Summary(const Collector& c) : c_(c) {}

  double rate(const std::string& name, const char* counter = "bytes_per_second") const {
    const auto it = c_.figures.find(name);
    if (it == c_.figures.end()) return NAN;
    const auto ct = it->second.counters.find(counter);
    return ct == it->second.counters.end() ? NAN : ct->second;
  }
  double time(const std::string& name) const {
    const auto it = c_.figures.find(name);
    return it == c_.figures.end() ? NAN : it->second.seconds_per_item;
  }

  void add(std::string measure, double value, Must must, double bound) {
    lines_.push_back(Line{std::move(measure), value, must, bound});
  }
  // speed: how many times faster `ours` runs than `theirs` (by bytes/s).
  void speed(const std::string& what, const std::string& ours, const std::string& theirs,
             Must must = Must::None, double bound = 0) {
    add(what, rate(ours) / rate(theirs), must, bound);
  }

  // print: the table; returns whether every bound held.
  bool print() const {
    bool all = true;
    std::printf("\n| measure | value | must be | holds |\n|---|---|---|---|\n");
    for (const Line& l : lines_) {
      std::string must = "-";
      bool holds = true;
      switch (l.must) {
        case Must::AtLeast:
          must = ">= " + show(l.bound);
          holds = l.value >= l.bound;
          break;
        case Must::Below:
          must = "< " + show(l.bound);
          holds = l.value < l.bound;
          break;
        case Must::Equal:
          must = "= " + show(l.bound);
          holds = l.value == l.bound;
          break;
        case Must::None:
          break;
      }
      const bool measured = !std::isnan(l.value);  // NaN: filtered out of this run
      all = all && (holds || !measured);
      const char* verdict = l.must == Must::None ? ""
                            : !measured          ? "not run"
                            : holds              ? "yes"
                                                 : "**NO**";
      std::printf("| %s | %s | %s | %s |\n", l.measure.c_str(), show(l.value).c_str(), must.c_str(),
                  verdict);
    }
    return all;
  }

 private:
  const Collector& c_;
  std::vector<Line> lines_;
};

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown";
}

bool summarise(const Collector& c) {
  Summary s(c);
  for (const char* corpus : {"a", "b", "c"}) {
    const std::string j = std::string("json/") + corpus + "/";
    const Must must = *corpus == 'c' ? Must::None : Must::AtLeast;
    s.speed("(" + std::string(corpus) + ") envelope decode / RapidJSON parse", j + "qor_envelope",
            j + "rapidjson_parse", must, 1.0);
    s.speed("(" + std::string(corpus) + ") envelope decode / nlohmann parse", j + "qor_envelope",
            j + "nlohmann_parse", must, 3.0);
    s.speed("(" + std::string(corpus) + ") envelope decode / simdjson parse", j + "qor_envelope",
            j + "simdjson_parse");
    s.speed("(" + std::string(corpus) + ") envelope+record / RapidJSON parse+fields",
            j + "qor_envelope_record", j + "rapidjson_record");
    s.speed("(" + std::string(corpus) + ") envelope+record / nlohmann parse+fields",
            j + "qor_envelope_record", j + "nlohmann_record");
    s.speed("(" + std::string(corpus) + ") envelope+record / simdjson parse+fields",
            j + "qor_envelope_record", j + "simdjson_record");
    s.speed("(" + std::string(corpus) + ") frames via codec / raw frames",
            std::string("codec/") + corpus + "/frames", std::string("codec/") + corpus + "/raw");
  }
  s.add("round trip via BrainClient / raw ping-pong + thread hop (time)",
        s.time("brain/round_trip") / s.time("brain/round_trip_raw_hop"), Must::Below, 1.5);
  s.add("round trip via BrainClient / raw ping-pong (time)",
        s.time("brain/round_trip") / s.time("brain/round_trip_raw"), Must::None, 0);
  s.add("round trip via BrainClient / raw ping-pong + hop, request in two writes (time)",
        s.time("brain/round_trip") / s.time("brain/round_trip_raw_hop_split"), Must::None, 0);
  s.add("round trip via BrainClient (us)", s.time("brain/round_trip") * 1e6, Must::None, 0);
  s.add("raw ping-pong (us)", s.time("brain/round_trip_raw") * 1e6, Must::None, 0);
  s.add("raw ping-pong + thread hop (us)", s.time("brain/round_trip_raw_hop") * 1e6, Must::None, 0);
  s.add("raw ping-pong + thread hop, request in two writes (us)",
        s.time("brain/round_trip_raw_hop_split") * 1e6, Must::None, 0);
  s.speed("stream data via next_event / raw socket bandwidth", "brain/stream_next_event",
          "brain/stream_raw", Must::AtLeast, 0.5);
  s.add("stream data via next_event (MB/s)", s.rate("brain/stream_next_event") / 1e6, Must::None,
        0);
  s.add("raw socket bandwidth (MB/s)", s.rate("brain/stream_raw") / 1e6, Must::None, 0);
  s.add("TimedOut lateness median (us)", s.rate("brain/timed_out_lateness", "late_median_us"),
        Must::None, 0);
  s.add("TimedOut lateness p99 (us)", s.rate("brain/timed_out_lateness", "late_p99_us"),
        Must::Below, 1000);
  s.add("TimedOut lateness max (us)", s.rate("brain/timed_out_lateness", "late_max_us"), Must::None,
        0);
  s.add("TimedOut returned before the deadline (count)",
        s.rate("brain/timed_out_lateness", "early"), Must::Equal, 0);
  s.speed("decode_b64 / memcpy, 1 MiB", "base64/decode_b64/1048576", "base64/memcpy/1048576");
  s.add("decode_b64, 1 MiB (MB/s of text)", s.rate("base64/decode_b64/1048576") / 1e6, Must::None,
        0);
  s.add("16 MiB frame: allocations of the body size",
        s.rate("memory/read_16MiB_frame", "body_allocs"), Must::Equal, 1);
  s.add("16 MiB frame: allocations of 1 MiB or more",
        s.rate("memory/read_16MiB_frame", "large_allocs"), Must::None, 0);
  s.add("16 MiB frame: bytes allocated / body", s.rate("memory/read_16MiB_frame", "alloc_per_body"),
        Must::None, 0);
  s.add("16 MiB frame: peak resident growth / body",
        s.rate("memory/read_16MiB_frame", "peak_rss_per_body"), Must::Below, 2.5);
  // Time per byte at 16 MiB over time per byte at 4 MiB: 1 is linear,
  // 4 quadratic. RapidJSON's DOM of the same bytes (which merges nothing)
  // shows what the memory of a DOM that large costs on this machine; ours
  // must grow no more than that, and stay far from quadratic.
  auto growth = [&](const std::string& base) {
    return s.rate(base + "_4MiB") / s.rate(base + "_16MiB");
  };
  for (const char* kind : {"distinct_keys", "repeated_key"}) {
    const double peer = growth(std::string("hostile/rapidjson/") + kind);
    s.add(std::string("hostile ") + kind + " via RapidJSON: time per byte, 16 MiB / 4 MiB", peer,
          Must::None, 0);
    for (const char* way : {"envelope", "parse"}) {
      const double ours = growth(std::string("hostile/") + way + "/" + kind);
      s.add(std::string("hostile ") + kind + " via " + way + ": time per byte, 16 MiB / 4 MiB",
            ours, Must::Below, 2.0);
      s.add(std::string("hostile ") + kind + " via " + way + ": that growth / RapidJSON's",
            ours / peer, Must::Below, 1.1);
    }
  }
  std::printf("\nmachine: %u threads, %s\n", std::thread::hardware_concurrency(),
              cpu_model().c_str());
  return s.print();
}

}  // namespace
}  // namespace qor_bench

int main(int argc, char** argv) {
  bool require = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--require") == 0) {
      require = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;

  qor_bench::register_memory_benchmarks();
  qor_bench::register_json_benchmarks();
  qor_bench::register_hostile_benchmarks();
  qor_bench::register_codec_benchmarks();
  qor_bench::register_brain_benchmarks();
  qor_bench::register_base64_benchmarks();

  qor_bench::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  const bool held = qor_bench::summarise(collector);
  return require && !held ? 1 : 0;
}
