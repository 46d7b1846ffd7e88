// codec::write_frame + codec::read_frame over a connected socket pair, versus
// raw writes and exact reads of the same frames. A writer thread sends as
// many frames as the run has iterations; the benchmark thread reads them.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "benches.hpp"
#include "corpus.hpp"
#include "qor/codec.hpp"
#include "qor/json/record.hpp"

namespace qor_bench {
namespace {

// The static locals build each corpus once, on first use; any letter other than 'a' or 'b' gives
// corpus (c).
const Corpus& corpus(char which) {
  static const Corpus a = small_events();
  static const Corpus b = listing_replies();
  static const Corpus c = large_data();
  return which == 'a' ? a : which == 'b' ? b : c;
}

// Cycles through the texts as the writers do, adding the 4-byte prefix per frame; 3 frames of a
// 1000-text corpus count texts 0, 1 and 2.
std::size_t frame_bytes(const Corpus& c, std::int64_t frames) {
  std::size_t bytes = 0;
  for (std::int64_t i = 0; i < frames; ++i) {
    bytes += qor::FRAME_PREFIX_LEN + c.texts[static_cast<std::size_t>(i) % c.texts.size()].size();
  }
  return bytes;
}

void codec_frames(benchmark::State& state, const Corpus& c) {
  std::vector<qor::Envelope> envelopes;
  for (const auto& t : c.texts) {
    auto e = qor::json::from_text<qor::Envelope>(t);
    if (!e) fail("corpus envelope does not decode");
    envelopes.push_back(std::move(*e));
  }
  auto [out, in] = stream_pair();
  // The writer sends exactly as many frames as the benchmark loop will read, so join() returns
  // once the loop ends.
  const std::int64_t frames = state.max_iterations;
  // Moving `out` into the thread closes that end when the writer finishes, so a failed write ends
  // the stream and the reader's read then fails.
  std::thread writer([&, out = std::move(out)]() mutable {
    for (std::int64_t i = 0; i < frames; ++i) {
      const auto& e = envelopes[static_cast<std::size_t>(i) % envelopes.size()];
      if (!qor::codec::write_frame(out, e)) return;
    }
  });
  for (auto _ : state) {
    auto e = qor::codec::read_frame(in);
    if (!e) fail("read_frame failed");
    benchmark::DoNotOptimize(e);
  }
  writer.join();
  // The byte count includes the 4-byte prefixes of the frames read.
  state.SetBytesProcessed(static_cast<std::int64_t>(frame_bytes(c, state.iterations())));
  state.SetItemsProcessed(state.iterations());
}

void raw_frames(benchmark::State& state, const Corpus& c) {
  std::vector<std::string> frames_text;
  std::size_t largest = 0;
  for (const auto& t : c.texts) {
    frames_text.push_back(frame_of(t));
    largest = std::max(largest, t.size());
  }
  auto [out, in] = stream_pair();
  const std::int64_t frames = state.max_iterations;
  std::thread writer([&, out = std::move(out)]() mutable {
    for (std::int64_t i = 0; i < frames; ++i) {
      if (!write_all(out, frames_text[static_cast<std::size_t>(i) % frames_text.size()])) return;
    }
  });
  // Sized to the largest text, so read_raw_frame never rejects a frame of the corpus.
  std::vector<std::uint8_t> body(largest);
  for (auto _ : state) {
    std::uint32_t length = 0;
    if (!read_raw_frame(in, body, length)) fail("raw frame read failed");
    benchmark::DoNotOptimize(body.data());
  }
  writer.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(frame_bytes(c, state.iterations())));
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

void register_codec_benchmarks() {
  // Registers a codec and a raw benchmark for each corpus. Real time is used because the work is
  // split between two threads.
  for (const char which : {'a', 'b', 'c'}) {
    const std::string prefix = std::string("codec/") + which + "/";
    benchmark::RegisterBenchmark((prefix + "frames").c_str(), [which](benchmark::State& s) {
      codec_frames(s, corpus(which));
    })->UseRealTime();
    benchmark::RegisterBenchmark((prefix + "raw").c_str(), [which](benchmark::State& s) {
      raw_frames(s, corpus(which));
    })->UseRealTime();
  }
}

}  // namespace qor_bench
