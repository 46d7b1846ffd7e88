// decode_b64 versus memcpy of the same number of bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "benches.hpp"
#include "corpus.hpp"
#include "qor/base64.hpp"

namespace qor_bench {
namespace {

// text_len / 4 * 3 random bytes encode to unpadded Base64 of text_len rounded down to a multiple
// of 4: 128 gives 96 bytes, then 128 characters. The fixed seed gives every run the same text.
std::string b64_text(std::size_t text_len) {
  std::mt19937_64 rng(0xb64);
  std::vector<std::uint8_t> bytes(text_len / 4 * 3);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return encode_b64(bytes);
}

void decode(benchmark::State& state) {
  const std::string text = b64_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto bytes = qor::decode_b64(text);
    if (!bytes) fail("decode_b64 failed");
    benchmark::DoNotOptimize(bytes->data());
  }
  // Throughput counts the Base64 text, as the memcpy benchmark does, so both report over the same
  // bytes.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void copy(benchmark::State& state) {
  const std::string text = b64_text(static_cast<std::size_t>(state.range(0)));
  std::vector<char> out(text.size());
  for (auto _ : state) {
    std::memcpy(out.data(), text.data(), text.size());
    benchmark::DoNotOptimize(out.data());
    // Without ClobberMemory the copy into `out`, never read, could be dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

}  // namespace

void register_base64_benchmarks() {
  benchmark::RegisterBenchmark("base64/decode_b64", decode)->Arg(128)->Arg(1 << 20);
  benchmark::RegisterBenchmark("base64/memcpy", copy)->Arg(128)->Arg(1 << 20);
}

}  // namespace qor_bench
