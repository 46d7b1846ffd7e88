// The hostile corpora: one object of distinct keys and one of a single key
// repeated, at 4 MiB and at 16 MiB, as an envelope's payload
// (json::from_text<Envelope>, what the frame reader does) and through
// json::parse. Decoding time must grow in proportion to the size.
// RapidJSON's DOM parse of the same objects (which keeps repeated keys
// rather than merging them) shows what the memory of a DOM of that size
// alone costs on this machine.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include "benches.hpp"
#include "corpus.hpp"
#include "qor/frame.hpp"
#include "qor/json/reader.hpp"

namespace qor_bench {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
// Room for the envelope around the payload, so the envelope fits a frame.
constexpr std::size_t kEnvelopeRoom = 64;

std::string payload(bool distinct, std::size_t size) {
  return distinct ? distinct_keys_object(size - kEnvelopeRoom)
                  : repeated_key_object(size - kEnvelopeRoom);
}

void envelope(benchmark::State& state, bool distinct, std::size_t size) {
  const std::string text = as_envelope("hostile", payload(distinct, size));
  if (text.size() > qor::MAX_FRAME_LEN) fail("hostile envelope exceeds a frame");
  for (auto _ : state) {
    auto e = qor::json::from_text<qor::Envelope>(text);
    if (!e) fail("hostile envelope does not decode");
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void parse(benchmark::State& state, bool distinct, std::size_t size) {
  const std::string text = payload(distinct, size);
  for (auto _ : state) {
    auto v = qor::json::parse(text);
    if (!v) fail("hostile object does not parse");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void rapidjson_parse(benchmark::State& state, bool distinct, std::size_t size) {
  const std::string text = payload(distinct, size);
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    if (d.HasParseError()) fail("rapidjson parse error");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

}  // namespace

void register_hostile_benchmarks() {
  for (const bool distinct : {true, false}) {
    for (const std::size_t mib : {4, 16}) {
      const std::string name = std::string(distinct ? "distinct_keys" : "repeated_key") + "_" +
                               std::to_string(mib) + "MiB";
      benchmark::RegisterBenchmark(("hostile/envelope/" + name).c_str(), [=](benchmark::State& s) {
        envelope(s, distinct, mib * kMiB);
      })->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("hostile/parse/" + name).c_str(), [=](benchmark::State& s) {
        parse(s, distinct, mib * kMiB);
      })->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("hostile/rapidjson/" + name).c_str(), [=](benchmark::State& s) {
        rapidjson_parse(s, distinct, mib * kMiB);
      })->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace qor_bench
