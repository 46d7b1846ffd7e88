// The bench binary: runs every benchmark family, prints Google Benchmark's
// usual table, then the ratios the library must hold, each with its median,
// its spread where it was measured in rounds or repetitions, its verdict and
// the moonshot where there is one, as Markdown tables. Exits 0 even when a
// ratio falls short (the run is a measurement, not a test); --require makes
// a shortfall exit 1.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "benches.hpp"

namespace qor_bench {
namespace {

// Runs every registered benchmark family through Google Benchmark, using a reporter that prints
// the usual console table and also keeps each run's time per iteration and counters, keyed by
// name. After the run, summarise turns those figures, and the samples and texts the benchmarks
// noted themselves, into Markdown tables: machine and load, flow readers, fair peers, memory, and
// finally the ratio table with its verdicts. main handles the --memory-child and --count
// re-entries before anything else and strips --require and --instructions before Google Benchmark
// parses the rest. The order is fixed: the Collector is filled by RunSpecifiedBenchmarks, the
// optional instruction counts run next, and only then does summarise read both; a Summary holds a
// reference to the Collector, so the Collector must outlive it.
struct Figures {
  double seconds_per_item = 0;  // real time per iteration
  // Each user counter's value as the report carries it, keyed by counter name; Summary::rate reads
  // bytes_per_second from here by default.
  std::map<std::string, double> counters;
};

// Keeps every run's figures, by registered name, besides printing them.
class Collector : public benchmark::ConsoleReporter {
 public:
  // OO_Tabular prints the user counters as columns of the console table instead of name=value
  // pairs.
  Collector() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    // The console table is printed first, unchanged, and the recording below only adds to it.
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // With --benchmark_repetitions, the median of the repetitions is
      // reported after them and takes their place.
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      // Errored runs are dropped, and so is every aggregate except the median (mean, stddev and
      // the like), so a name's final figure is either its single run or the median of its
      // repetitions.
      if (r.error_occurred || !(r.run_type == Run::RT_Iteration || median)) continue;
      Figures f;
      // A run with zero iterations records 0 instead of dividing by zero.
      f.seconds_per_item =
          r.iterations ? r.real_accumulated_time / static_cast<double>(r.iterations) : 0;
      for (const auto& [name, counter] : r.counters) f.counters[name] = counter.value;
      // The name is the function name plus "/args" when the benchmark has arguments, so
      // "base64/decode_b64" run with 1048576 is stored as "base64/decode_b64/1048576", the form
      // the summary looks up.
      const std::string name =
          r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
      // Only iteration runs are appended, so with five repetitions the vector holds five entries
      // and the median aggregate is not counted as a sixth.
      if (r.run_type == Run::RT_Iteration) repetitions[name].push_back(f);
      // Later reports overwrite earlier ones under the same name; because the median is reported
      // after its repetitions, it is what remains here.
      figures[name] = f;
    }
  }
  std::map<std::string, Figures> figures;
  std::map<std::string, std::vector<Figures>> repetitions;  // each run, in order
};

// The comparison a line's median must satisfy; None makes the line a figure without a verdict.
enum class Must { AtLeast, AtMost, Below, Equal, None };

struct Bound {
  Must must = Must::None;
  double value = 0;
};

// One row of the ratio table; has_spread decides whether the min-max column is printed or shown as
// "-".
struct Line {
  std::string measure;
  qor_bench::Spread value;
  bool has_spread;
  Bound bound;
  Bound moonshot;
};

// holds: whether `v` meets `b` (a line without a bound always does).
bool holds(const Bound& b, double v) {
  // A NaN value compares false in every case, so an unmeasured line fails every bound except None;
  // print treats that case separately.
  switch (b.must) {
    case Must::AtLeast:
      return v >= b.value;
    case Must::AtMost:
      return v <= b.value;
    case Must::Below:
      return v < b.value;
    case Must::Equal:
      return v == b.value;
    case Must::None:
      return true;
  }
  // Reached only for an enum value outside the listed ones.
  return true;
}

// Declared ahead because show(Bound) formats its number through show(double), which is defined
// below it.
std::string show(double v);

std::string show(const Bound& b) {
  switch (b.must) {
    case Must::AtLeast:
      return ">= " + show(b.value);
    case Must::AtMost:
      return "<= " + show(b.value);
    case Must::Below:
      return "< " + show(b.value);
    case Must::Equal:
      return "= " + show(b.value);
    case Must::None:
      break;
  }
  return "-";
}

std::string show(double v) {
  char buf[64];
  // NaN is checked first: every fabs comparison below is false for NaN, so it would otherwise fall
  // through to "%.2f" and print as "nan".
  if (std::isnan(v)) return "n/a";
  // Precision shrinks as magnitude grows, for example 123.4 prints "123", 12.34 prints "12.3" and
  // 1.234 prints "1.23"; negative numbers are judged by their absolute value.
  std::snprintf(buf, sizeof buf,
                std::fabs(v) >= 100  ? "%.0f"
                : std::fabs(v) >= 10 ? "%.1f"
                                     : "%.2f",
                v);
  return buf;
}

class Summary {
 public:
  // Only a reference to the Collector is kept, so the Collector must outlive the Summary; in
  // summarise both live in the same scope.
  explicit Summary(const Collector& c) : c_(c) {}

  // Reads one counter from a name's final figure (the median when repeated); the result is NaN
  // when the benchmark did not run in this invocation or has no such counter.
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

  // A single value fills median, lo and hi alike, and has_spread is false, so the table prints "-"
  // for its spread.
  void add(std::string measure, double value, Must must, double bound) {
    lines_.push_back(Line{std::move(measure), {value, value, value}, false, {must, bound}, {}});
  }
  // counter: one benchmark's counter, with its spread over the repetitions
  // when there were several.
  void counter(std::string measure, const std::string& name, const char* counter,
               Bound bound = {}) {
    std::vector<double> values;
    if (const auto it = c_.repetitions.find(name); it != c_.repetitions.end()) {
      for (const Figures& f : it->second) {
        if (const auto ct = f.counters.find(counter); ct != f.counters.end()) {
          values.push_back(ct->second);
        }
      }
    }
    // With fewer than two repetitions there is no spread to show, so the line falls back to the
    // final figure through add.
    if (values.size() < 2) {
      add(std::move(measure), rate(name, counter), bound.must, bound.value);
      return;
    }
    lines_.push_back(
        Line{std::move(measure), qor_bench::spread_of(std::move(values)), true, bound, {}});
  }
  // noted: samples noted by a benchmark that repeats itself in rounds.
  void noted(std::string measure, const std::string& key, Bound bound = {}, Bound moonshot = {}) {
    // noted_samples returns null for a key that was never noted; the line then holds NaN and
    // counts as not run.
    const std::vector<double>* samples = qor_bench::noted_samples(key);
    const qor_bench::Spread v =
        samples == nullptr ? qor_bench::Spread{NAN, NAN, NAN} : qor_bench::spread_of(*samples);
    lines_.push_back(Line{std::move(measure), v, samples != nullptr, bound, moonshot});
  }
  // ratio: ours over theirs in time per item, with its spread over the
  // repetitions (repetition i of one over repetition i of the other, which
  // ran a few seconds apart) when there were several.
  void ratio(std::string measure, const std::string& ours, const std::string& theirs) {
    const auto a = c_.repetitions.find(ours);
    const auto b = c_.repetitions.find(theirs);
    // With unequal or single repetitions, the fallback is the ratio of the two final figures
    // (median over median) with no spread; it can differ from the median of per-repetition ratios
    // used below.
    if (a == c_.repetitions.end() || b == c_.repetitions.end() || a->second.size() < 2 ||
        a->second.size() != b->second.size()) {
      add(std::move(measure), time(ours) / time(theirs), Must::None, 0);
      return;
    }
    std::vector<double> r;
    // Repetitions are paired by index, for example ours 2.0, 2.2 and 1.9 us against theirs 4.0,
    // 4.0 and 3.8 us gives ratios of 0.50, 0.55 and 0.50.
    for (std::size_t i = 0; i < a->second.size(); ++i) {
      r.push_back(a->second[i].seconds_per_item / b->second[i].seconds_per_item);
    }
    lines_.push_back(Line{std::move(measure), qor_bench::spread_of(std::move(r)), true, {}, {}});
  }
  // speed: how many times faster `ours` runs than `theirs` (by bytes/s).
  void speed(const std::string& what, const std::string& ours, const std::string& theirs,
             Must must = Must::None, double bound = 0) {
    // This is a ratio of bytes per second, so 300 MB/s against 100 MB/s gives 3.0; a NaN on either
    // side gives NaN, and the line shows as not run.
    add(what, rate(ours) / rate(theirs), must, bound);
  }

  // print: the table; returns whether every bound held.
  bool print() const {
    bool all = true;
    std::printf(
        "\n| measure | median | spread (min-max) | must be | holds | moonshot |\n"
        "|---|---|---|---|---|---|\n");
    for (const Line& l : lines_) {
      const double v = l.value.median;
      // A line whose benchmark was filtered out never counts against the result, so a
      // --benchmark_filter run with --require fails only on what it measured.
      const bool measured = !std::isnan(v);  // NaN: filtered out of this run
      const bool held = holds(l.bound, v);
      all = all && (held || !measured);
      // Lines without a bound get an empty verdict even when they were measured.
      const char* verdict = l.bound.must == Must::None ? ""
                            : !measured                ? "not run"
                            : held                     ? "yes"
                                                       : "**NO**";
      std::string spread = "-";
      if (l.has_spread && measured) spread = show(l.value.lo) + " - " + show(l.value.hi);
      std::string moon = "";
      // The moonshot is printed with whether it was reached, but it never affects the returned
      // result.
      if (l.moonshot.must != Must::None) {
        moon = show(l.moonshot) + (!measured              ? ""
                                   : holds(l.moonshot, v) ? ": reached"
                                                          : ": not reached");
      }
      std::printf("| %s | %s | %s | %s | %s | %s |\n", l.measure.c_str(), show(v).c_str(),
                  spread.c_str(), show(l.bound).c_str(), verdict, moon.c_str());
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
    // rfind with position 0 is a prefix test; the text after ": " is the model name, and "unknown"
    // is returned when the file is missing or has no such line.
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown";
}

// The three processor settings of the flow benchmarks, as named there.
struct Config {
  const char* key;
  const char* label;
};
// The keys are the middle part of the noted keys ("flow/any/..."), and the labels go into the
// table's measure names.
constexpr Config kConfigs[] = {{"any", "unpinned"}, {"3cpu", "3 cores"}, {"2cpu", "2 cores"}};

// For each processor setting this adds eight lines, keyed "flow/<key>/<workload>/...". The
// small-event time ratio must stay at or under 1.0 in all three settings, with a moonshot of 0.5.
// The data bandwidth share must be at least 0.6 unpinned and 0.5 on 3 cores, with no bound on 2
// cores; its moonshot of 0.8 applies everywhere except 2 cores.
void flow_lines(Summary& s) {
  for (const Config& c : kConfigs) {
    const std::string f = std::string("flow/") + c.key + "/";
    const std::string l = std::string(", ") + c.label + ": ";
    s.noted("small events" + l + "next_event / plain two-recv reader (time)",
            f + "small/next_event/two_recv", {Must::AtMost, 1.0}, {Must::AtMost, 0.5});
    s.noted("small events" + l + "next_event / plain buffered reader (time)",
            f + "small/next_event/buffered");
    s.noted("listing replies" + l + "next_event / plain two-recv reader (time)",
            f + "listing/next_event/two_recv");
    s.noted("listing replies" + l + "next_event / plain buffered reader (time)",
            f + "listing/next_event/buffered");
    const std::string key = c.key;
    const Bound data_bound = key == "any"    ? Bound{Must::AtLeast, 0.6}
                             : key == "3cpu" ? Bound{Must::AtLeast, 0.5}
                                             : Bound{};
    const Bound data_moon = key == "2cpu" ? Bound{} : Bound{Must::AtLeast, 0.8};
    s.noted("stream data" + l + "next_event / raw socket bandwidth", f + "data/next_event_of_raw",
            data_bound, data_moon);
    s.noted("stream data" + l + "plain buffered reader / raw socket bandwidth",
            f + "data/buffered_of_raw");
    s.noted("stream data" + l + "next_event / plain two-recv reader (time)",
            f + "data/next_event/two_recv");
    s.noted("stream data" + l + "next_event / plain buffered reader (time)",
            f + "data/next_event/buffered");
  }
}

// print_flow: every reader's own figures, with the threads on each side.
void print_flow() {
  struct Reader {
    const char* key;
    const char* label;
    const char* threads;  // brain side + broker side
  };
  // The threads column is printed verbatim; only next_event is listed with a second thread on the
  // brain side.
  constexpr Reader kReaders[] = {
      {"next_event", "next_event (reader thread, channel, client)", "2 + 1"},
      {"two_recv", "plain, two recv per frame", "1 + 1"},
      {"buffered", "plain, buffered (64 KiB recv)", "1 + 1"},
      {"raw", "raw socket (two recv, no decoding)", "1 + 1"},
  };
  constexpr const char* kWorkloads[] = {"small", "listing", "data"};
  std::printf(
      "\n| workload | processors | reader | threads (brain + broker) | MB/s median | MB/s min-max "
      "| us per frame |\n|---|---|---|---|---|---|---|\n");
  for (const char* w : kWorkloads) {
    for (const Config& c : kConfigs) {
      const std::string f = std::string("flow/") + c.key + "/" + w + "/";
      // The cpus text is noted once per processor setting, so every workload shares it; frames and
      // body size are per workload.
      const std::string* cpus = qor_bench::noted_text(std::string("flow/") + c.key + "/cpus");
      const std::string* frames = qor_bench::noted_text(f + "frames");
      const std::string* body = qor_bench::noted_text(f + "body_bytes");
      for (const Reader& r : kReaders) {
        const auto* mbps = qor_bench::noted_samples(f + r.key + "/MBps");
        const auto* us = qor_bench::noted_samples(f + r.key + "/us_per_frame");
        // A reader whose bandwidth or per-frame samples were not noted in this run gets no row at
        // all, while missing texts print as "?".
        if (mbps == nullptr || us == nullptr) continue;
        const qor_bench::Spread m = qor_bench::spread_of(*mbps);
        // The bandwidth is shown as a median with its min-max, and time per frame only as the
        // median of its samples.
        std::printf("| %s (%s frames of %s bytes) | %s (%s) | %s | %s | %s | %s - %s | %s |\n", w,
                    frames ? frames->c_str() : "?", body ? body->c_str() : "?", c.label,
                    cpus ? cpus->c_str() : "?", r.label, r.threads, show(m.median).c_str(),
                    show(m.lo).c_str(), show(m.hi).c_str(),
                    show(qor_bench::spread_of(*us).median).c_str());
      }
    }
  }
}

// counter_of: one counter of a benchmark's figures; NaN when it has none.
double counter_of(const Figures& f, const char* name) {
  // Used by the memory tables, where a missing counter prints as "n/a".
  const auto it = f.counters.find(name);
  return it == f.counters.end() ? NAN : it->second;
}

// instructions: callgrind's count per document of one decoder over one
// corpus, when --instructions ran them; NaN otherwise.
double instructions(char corpus, const std::string& decoder) {
  const auto* v = qor_bench::noted_samples(std::string("instr/") + corpus + "/" + decoder);
  // Only the first noted sample is used, so the instruction count is a single figure without a
  // spread.
  return v == nullptr || v->empty() ? NAN : v->front();
}

// For corpora (a) and (b), each pair yields a time ratio with its spread over repetitions and an
// instruction ratio; neither carries a bound, and the instruction ratio is NaN ("n/a") unless
// --instructions ran.
void fair_peer_lines(Summary& s) {
  struct Pair {
    const char* what;
    const char* ours;
    const char* theirs;
  };
  constexpr Pair kPairs[] = {
      {"envelope decode / fair RapidJSON envelope", "qor_envelope", "rapidjson_fair_envelope"},
      {"envelope+record / fair RapidJSON record", "qor_envelope_record", "rapidjson_fair_record"},
      // simdjson with its padded copy timed, as ours and RapidJSON's are.
      {"envelope+record / simdjson On-Demand record", "qor_envelope_record",
       "simdjson_ondemand_copy_record"},
      {"envelope+record / simdjson DOM record", "qor_envelope_record", "simdjson_copy_record"},
      {"fair RapidJSON record / RapidJSON record as before", "rapidjson_fair_record",
       "rapidjson_record"},
  };
  for (const char corpus : {'a', 'b'}) {
    const std::string j = std::string("json/") + corpus + "/";
    const std::string tag = std::string("(") + corpus + ") ";
    for (const Pair& p : kPairs) {
      s.ratio(tag + p.what + " (time)", j + p.ours, j + p.theirs);
      s.add(tag + p.what + " (instructions)",
            instructions(corpus, p.ours) / instructions(corpus, p.theirs), Must::None, 0);
    }
  }
}

// print_fair_peers: time and instructions per document of every decoder over
// (a) and (b), and the worst cases of memory.
void print_fair_peers(const Collector& c) {
  constexpr const char* kDecoders[] = {"qor_envelope",
                                       "qor_envelope_record",
                                       "rapidjson_fair_envelope",
                                       "rapidjson_fair_record",
                                       "rapidjson_record",
                                       "simdjson_copy_record",
                                       "simdjson_record",
                                       "simdjson_ondemand_copy_record",
                                       "simdjson_ondemand_record",
                                       "nlohmann_record"};
  std::printf(
      "\n| corpus | decoder | us per document (median) | min-max over repetitions | "
      "instructions per document |\n|---|---|---|---|---|\n");
  for (const char corpus : {'a', 'b'}) {
    for (const char* d : kDecoders) {
      const std::string name = std::string("json/") + corpus + "/" + d;
      const auto f = c.figures.find(name);
      std::string spread = "-";
      if (const auto r = c.repetitions.find(name);
          r != c.repetitions.end() && r->second.size() > 1) {
        std::vector<double> t;
        // Seconds per document are converted to microseconds, to match the median column.
        for (const Figures& x : r->second) t.push_back(x.seconds_per_item * 1e6);
        // The spread is only printed when there was more than one repetition; otherwise the column
        // stays "-".
        const qor_bench::Spread sp = qor_bench::spread_of(t);
        spread = show(sp.lo) + " - " + show(sp.hi);
      }
      // A decoder that did not run still gets a row, with "n/a" figures.
      std::printf("| (%c) | %s | %s | %s | %s |\n", corpus, d,
                  show(f == c.figures.end() ? NAN : f->second.seconds_per_item * 1e6).c_str(),
                  spread.c_str(), show(instructions(corpus, d)).c_str());
    }
  }
  std::printf(
      "\n| worst case (16 MiB frame) | decoder | peak resident growth (MiB) | growth / body | "
      "ms per process (median) |\n|---|---|---|---|---|\n");
  struct Input {
    const char* key;
    const char* label;
  };
  constexpr Input kInputs[] = {{"zeros", "dense array of zeros"},
                               {"objects", "1,000,000 objects {\"a\":1}"},
                               {"keys", "one object of distinct keys"}};
  for (const Input& input : kInputs) {
    for (const char* d : {"qor", "rapidjson_default", "rapidjson_pooled", "simdjson_dom",
                          "simdjson_ondemand", "nlohmann"}) {
      const auto f = c.figures.find(std::string("memory/worst/") + input.key + "/" + d);
      // Unlike the rows above, a worst-case row is left out entirely when its benchmark did not
      // run.
      if (f == c.figures.end()) continue;
      std::printf("| %s | %s | %s | %s | %s |\n", input.label, d,
                  show(counter_of(f->second, "peak_MiB")).c_str(),
                  show(counter_of(f->second, "peak_per_body")).c_str(),
                  show(f->second.seconds_per_item * 1e3).c_str());
    }
  }
}

// print_memory_table: one 16 MiB frame on each path (memory/table/), and a
// run of data frames on the client's two ways of reading them
// (memory/data_frame/).
void print_memory_table(const Collector& c) {
  struct Row {
    const char* key;
    const char* label;
  };
  constexpr Row kFrames[] = {{"data_16MiB", "net-stream-data, one Base64 string"},
                             {"zeros", "dense array of 8,388,585 zeros"}};
  constexpr Row kTablePaths[] = {{"read_frame", "codec::read_frame"},
                                 {"next_event", "reader thread, channel, next_event"}};
  constexpr Row kSizes[] = {{"1MiB", "1MiB"}, {"16MiB", "16MiB"}};
  constexpr Row kDataPaths[] = {
      {"next_event", "next_event (Base64 decoded in place)"},
      {"read_envelope", "read_envelope + from_value<NetStreamData> + decode_b64"}};
  std::printf(
      "\n| frame (16 MiB body) | path | peak RSS growth (MiB) | held afterwards (MiB) | ms "
      "(median) |\n|---|---|---|---|---|\n");
  for (const Row& input : kFrames) {
    for (const Row& path : kTablePaths) {
      const auto f = c.figures.find(std::string("memory/table/") + input.key + "/" + path.key);
      if (f == c.figures.end()) continue;
      // The last column reads the first_ms counter, not the benchmark's own time per iteration.
      std::printf("| %s | %s | %s | %s | %s |\n", input.label, path.label,
                  show(counter_of(f->second, "peak_MiB")).c_str(),
                  show(counter_of(f->second, "held_MiB")).c_str(),
                  show(counter_of(f->second, "first_ms")).c_str());
    }
  }
  std::printf(
      "\n| net-stream-data frame | path | frames per process | ms per frame (median, after the "
      "first) | first frame ms | peak RSS growth (MiB) |\n|---|---|---|---|---|---|\n");
  for (const Row& size : kSizes) {
    for (const Row& path : kDataPaths) {
      const auto f = c.figures.find(std::string("memory/data_frame/") + size.key + "/" + path.key);
      if (f == c.figures.end()) continue;
      // Each figure here comes from the benchmark's counters, and any counter it did not report
      // prints as "n/a".
      std::printf("| %s | %s | %s | %s | %s | %s |\n", size.label, path.label,
                  show(counter_of(f->second, "frames")).c_str(),
                  show(counter_of(f->second, "ms_per_frame")).c_str(),
                  show(counter_of(f->second, "first_ms")).c_str(),
                  show(counter_of(f->second, "peak_MiB")).c_str());
    }
  }
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  // The first three fields of /proc/loadavg are the 1, 5 and 15 minute load averages; if the file
  // cannot be read, the result is just the two spaces.
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::string utc_now() {
  const std::time_t t = std::time(nullptr);
  char buf[64];
  // gmtime gives UTC, so the times match the "UTC" suffix whatever the local time zone.
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&t));
  return buf;
}

// Builds every ratio line, prints the context and the side tables, and returns whether every
// measured bound held; started and load_before are taken by main before any benchmark ran.
bool summarise(const Collector& c, const std::string& started, const std::string& load_before) {
  Summary s(c);
  // Every bound on decoding is a ratio to a peer measured in the same run:
  // RapidJSON as its best user runs it (fair_rapidjson.hpp), nlohmann.
  for (const char* corpus : {"a", "b", "c"}) {
    const std::string j = std::string("json/") + corpus + "/";
    const std::string tag = "(" + std::string(corpus) + ") ";
    // Corpus (c) is reported without bounds; on (a) and (b), envelope decoding must be at least as
    // fast as fair RapidJSON and at least 3 times nlohmann's bandwidth.
    const Must must = *corpus == 'c' ? Must::None : Must::AtLeast;
    s.speed(tag + "envelope decode / fair RapidJSON envelope (bandwidth)", j + "qor_envelope",
            j + "rapidjson_fair_envelope", must, 1.0);
    s.speed(tag + "envelope decode / RapidJSON parse as before (bandwidth)", j + "qor_envelope",
            j + "rapidjson_parse");
    s.speed(tag + "envelope decode / nlohmann parse (bandwidth)", j + "qor_envelope",
            j + "nlohmann_parse", must, 3.0);
    s.speed(tag + "envelope decode / simdjson parse, copy timed (bandwidth)", j + "qor_envelope",
            j + "simdjson_copy_parse");
    s.speed(tag + "envelope decode / simdjson parse, copy untimed (bandwidth)", j + "qor_envelope",
            j + "simdjson_parse");
    s.speed(tag + "envelope+record / fair RapidJSON record (bandwidth)", j + "qor_envelope_record",
            j + "rapidjson_fair_record");
    s.speed(tag + "envelope+record / nlohmann parse+fields (bandwidth)", j + "qor_envelope_record",
            j + "nlohmann_record");
    s.speed(tag + "envelope+record / simdjson parse+fields, copy timed (bandwidth)",
            j + "qor_envelope_record", j + "simdjson_copy_record");
    // The codec line compares a corpus read as frames with the same corpus read raw, by bytes per
    // second.
    s.speed(tag + "frames via codec / raw frames", std::string("codec/") + corpus + "/frames",
            std::string("codec/") + corpus + "/raw");
  }
  fair_peer_lines(s);
  flow_lines(s);
  // Only the split-write comparison is bound, to at most 1.1 times the raw ping-pong plus one hop;
  // the other round-trip lines are figures.
  s.noted("round trip: net_stream_open / (raw ping-pong, request in two writes, + one hop) (time)",
          "rtt/brain/raw_hop_split", {Must::AtMost, 1.1});
  s.noted("round trip: net_stream_open / (raw ping-pong + one hop) (time)", "rtt/brain/raw_hop");
  s.noted("round trip: net_stream_open / raw ping-pong (time)", "rtt/brain/raw");
  s.noted("round trip via net_stream_open (us)", "rtt/brain/us");
  s.noted("raw ping-pong (us)", "rtt/raw/us");
  s.noted("raw ping-pong + one hop (us)", "rtt/raw_hop/us");
  s.noted("raw ping-pong, request in two writes, + one hop (us)", "rtt/raw_hop_split/us");
  s.counter("TimedOut lateness median (us)", "brain/timed_out_lateness", "late_median_us");
  // All four lateness lines read counters of one benchmark; the p99 must stay under 1000 us, and
  // the early count must be exactly 0.
  s.counter("TimedOut lateness p99 (us)", "brain/timed_out_lateness", "late_p99_us",
            {Must::Below, 1000});
  s.counter("TimedOut lateness max (us)", "brain/timed_out_lateness", "late_max_us");
  s.counter("TimedOut returned before the deadline (count)", "brain/timed_out_lateness", "early",
            {Must::Equal, 0});
  s.speed("decode_b64 / memcpy, 1 MiB", "base64/decode_b64/1048576", "base64/memcpy/1048576");
  // Bytes per second divided by 1e6 gives MB/s, for example 2.5e9 becomes 2500.
  s.add("decode_b64, 1 MiB (MB/s of text)", s.rate("base64/decode_b64/1048576") / 1e6, Must::None,
        0);
  // rate doubles as a reader of any counter here: each memory figure is a counter of the final run
  // of "memory/read_16MiB_frame", and it is NaN if that benchmark did not run.
  s.add("16 MiB frame: allocations of the body size",
        s.rate("memory/read_16MiB_frame", "body_allocs"), Must::Equal, 1);
  s.add("16 MiB frame: allocations of 1 MiB or more",
        s.rate("memory/read_16MiB_frame", "large_allocs"), Must::None, 0);
  s.add("16 MiB frame: bytes allocated / body", s.rate("memory/read_16MiB_frame", "alloc_per_body"),
        Must::None, 0);
  s.add("16 MiB frame: peak resident growth / body",
        s.rate("memory/read_16MiB_frame", "peak_rss_per_body"), Must::Below, 2.5);
  s.add("16 MiB frame: the peak's reset works here (1 = yes)",
        s.rate("memory/read_16MiB_frame", "peak_reset_works"), Must::Equal, 1);
  // Time per byte at 16 MiB over time per byte at 4 MiB: 1 is linear,
  // 4 quadratic. How much a DOM that large costs depends on the machine's
  // caches and TLB, so the growth alone is a figure, not a bound;
  // RapidJSON's DOM of the same bytes (which merges nothing), measured in
  // the same run, shows that cost here, and ours must grow no more than it.
  auto growth = [&](const std::string& base) {
    // Bytes per second at 4 MiB divided by bytes per second at 16 MiB equals time per byte at 16
    // MiB over time per byte at 4 MiB; for example 400 MB/s against 100 MB/s gives 4, the
    // quadratic case.
    return s.rate(base + "_4MiB") / s.rate(base + "_16MiB");
  };
  for (const char* kind : {"distinct_keys", "repeated_key"}) {
    const double peer = growth(std::string("hostile/rapidjson/") + kind);
    s.add(std::string("hostile ") + kind + " via RapidJSON: time per byte, 16 MiB / 4 MiB", peer,
          Must::None, 0);
    for (const char* way : {"envelope", "parse"}) {
      const double ours = growth(std::string("hostile/") + way + "/" + kind);
      s.add(std::string("hostile ") + kind + " via " + way + ": time per byte, 16 MiB / 4 MiB",
            ours, Must::None, 0);
      // For example, ours growing 1.5 against RapidJSON's 1.4 gives 1.07, which holds under 1.1.
      s.add(std::string("hostile ") + kind + " via " + way + ": that growth / RapidJSON's",
            ours / peer, Must::Below, 1.1);
    }
  }
  // hardware_concurrency may return 0 when it cannot tell.
  std::printf("\nmachine: %u threads, %s\n", std::thread::hardware_concurrency(),
              cpu_model().c_str());
  std::printf("started %s, load average %s; ended %s, load average %s\n", started.c_str(),
              load_before.c_str(), utc_now().c_str(), load_average().c_str());
  print_flow();
  print_fair_peers(c);
  print_memory_table(c);
  // The ratio table is printed last, after the side tables; its result decides the exit code when
  // --require is given.
  return s.print();
}

}  // namespace
}  // namespace qor_bench

int main(int argc, char** argv) {
  // The memory benchmark runs the binary again to measure in a new process.
  if (argc >= 3 && std::strcmp(argv[1], "--memory-child") == 0) {
    // Everything after the flag and the next argument is handed on, so the child sees argc - 2
    // arguments starting at argv[2].
    return qor_bench::memory_child_main(argc - 2, argv + 2);
  }
  // Run under callgrind by --instructions, to count one decoder alone.
  if (argc == 5 && std::strcmp(argv[1], "--count") == 0) {
    // This form takes exactly three arguments after --count, and no benchmark runs in this
    // process.
    return qor_bench::count_main(argv[2], argv[3], argv[4]);
  }
  bool require = false;
  bool instructions = false;
  std::vector<char*> args;
  // The loop starts at 0 so argv[0] stays first, where Initialize expects the program name.
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--require") == 0) {
      require = true;
    } else if (std::strcmp(argv[i], "--instructions") == 0) {
      instructions = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(args.size());
  // Initialize consumes the flags it recognises and lowers n to the count it leaves behind.
  benchmark::Initialize(&n, args.data());
  // Any argument left over is reported and ends the run with 1 before any benchmark is registered
  // or run.
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;

  qor_bench::register_memory_benchmarks();
  qor_bench::register_json_benchmarks();
  qor_bench::register_hostile_benchmarks();
  qor_bench::register_codec_benchmarks();
  qor_bench::register_brain_benchmarks();
  qor_bench::register_flow_benchmarks();
  qor_bench::register_base64_benchmarks();

  // Taken before the run so the printed header shows the time and load at the start next to those
  // at the end.
  const std::string started = qor_bench::utc_now();
  const std::string load_before = qor_bench::load_average();
  qor_bench::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  // Runs after the timed benchmarks and before summarise, which reads the counts as "instr/"
  // samples; without this flag those figures stay NaN.
  if (instructions) qor_bench::count_instructions();
  const bool held = qor_bench::summarise(collector, started, load_before);
  // A shortfall only changes the exit code when --require was given; unmeasured lines never count
  // as a shortfall.
  return require && !held ? 1 : 0;
}
