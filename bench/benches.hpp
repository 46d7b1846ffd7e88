// The benchmark families, each registered by its own file, and the small
// helpers they share: sockets, CPU pinning, paired rounds and their spread.
//
// Every helper runs on the calling thread and blocks. A failure ends the
// whole program through fail(): a benchmark that measured a broken path must
// not report a figure, and with threads running an exception could not get
// out intact.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/brain.hpp"
#include "qor/json/document.hpp"
#include "qor/local_socket.hpp"

namespace qor_bench {

void register_json_benchmarks();
void register_hostile_benchmarks();
void register_codec_benchmarks();
void register_brain_benchmarks();
void register_base64_benchmarks();
void register_memory_benchmarks();
void register_flow_benchmarks();

// memory_child_main: the whole program when the binary is run as
// `qor_bench --memory-child FD JOB...` by the memory benchmarks (argv from
// FD on): measures in this fresh process and writes the result to FD. JOB
// is "frame" (read_frame of the largest data frame), "worst INPUT DECODER"
// (a worst case through one decoder) or "run PATH INPUT FRAMES MALLOC"
// (frames through one path; MALLOC "fixed" or "environment").
int memory_child_main(int argc, char** argv);

// count_main: the whole program when run as `qor_bench --count DECODER
// CORPUS N` (under callgrind, started with --instr-atstart=no): N documents
// of corpus (a), (b) or (c) through one decoder, with only them counted.
int count_main(const char* decoder, const char* corpus, const char* n);
// count_instructions: runs the binary under callgrind in count mode for the
// library and each peer over (a) and (b), and notes the instructions per
// document as "instr/<corpus>/<decoder>".
void count_instructions();

// fail: writes "qor_bench: <what>" to standard error, after flushing what
// the benchmark table has printed so far, and ends the process with exit
// status 1 at once. Safe from any thread, also while others are running.
[[noreturn]] void fail(std::string_view what);

// stream_pair: the two ends of a connected socketpair(AF_UNIX, SOCK_STREAM),
// the same kind of socket the library's names connect.
std::pair<qor::IpcStream, qor::IpcStream> stream_pair();

// local_connection: a connection made the way the brain makes one: a name
// bound with transport::bind, transport::connect, the brain's hello sent
// and read back by the broker's end. Returns {brain's end, broker's end}.
// connect_brain (flow_bench.cpp) is the same with the pump started.
std::pair<qor::IpcStream, qor::IpcStream> local_connection();
// unique_socket_name: a name of this process no other connection uses.
std::string unique_socket_name();

// connect_brain: a pump-mode client (its reader thread started on the
// calling thread, so with its affinity) and the broker's end of its
// connection, the hello already read.
struct BrainLink {
  qor::BrainClient client;
  qor::IpcStream broker;
};
BrainLink connect_brain(std::optional<std::chrono::nanoseconds> read_timeout);

// ---- CPU pinning ---------------------------------------------------------------

// PinnedCpus: for its lifetime, the calling thread may only run on `cpus`
// processors (0: wherever it could before), the last ones it was allowed
// (the first processor takes most of the machine's interrupts). Threads it
// starts meanwhile inherit that, the library's reader thread included.
// The previous set is restored at the end. cpus() says how many are in use.
class PinnedCpus {
 public:
  explicit PinnedCpus(int cpus);
  ~PinnedCpus();
  PinnedCpus(const PinnedCpus&) = delete;
  PinnedCpus& operator=(const PinnedCpus&) = delete;
  int cpus() const noexcept { return cpus_; }
  // list: the processors, as "5,6,7".
  const std::string& list() const noexcept { return list_; }

 private:
  std::vector<unsigned char> saved_;  // the previous cpu_set_t, as bytes
  int cpus_ = 0;
  std::string list_;
};

// ---- Start gate ----------------------------------------------------------------

// Gate: holds a peer thread (the broker) until the measuring thread starts
// its clock, so that nothing is written before the timed part begins.
class Gate {
 public:
  void open() noexcept {
    open_.store(true, std::memory_order_release);
    open_.notify_all();
  }
  void wait() const noexcept { open_.wait(false, std::memory_order_acquire); }

 private:
  std::atomic<bool> open_{false};
};

// ---- Paired rounds and their spread ------------------------------------------

// Spread: the median of some samples and their smallest and largest.
struct Spread {
  double median = 0;
  double lo = 0;
  double hi = 0;
};
Spread spread_of(std::vector<double> samples);

// A contestant of a paired comparison: one run of the same amount of work,
// returning how long the timed part took in seconds.
struct Contestant {
  std::string name;
  std::function<double()> run;
};

// run_rounds: `rounds` rounds; each runs every contestant once, starting
// with a different one each round (so that no contestant always goes first
// or last), and the seconds of contestant i in round r land in result[i][r].
// A ratio of two contestants is then taken round by round: both ran within
// the same second or two, under the same load.
std::vector<std::vector<double>> run_rounds(int rounds, std::span<const Contestant> contestants);

// timed_rounds: run_rounds once per iteration of `state`, each iteration
// timed as the sum of all its rounds; the seconds of the last iteration.
std::vector<std::vector<double>> timed_rounds(benchmark::State& state, int rounds,
                                              std::span<const Contestant> contestants);

// per_round: a[r] / b[r] for every round.
std::vector<double> per_round(const std::vector<double>& a, const std::vector<double>& b);
// scaled: every sample multiplied by `k` (seconds to MB/s: k = bytes / 1e6
// over each sample, done by inverted).
std::vector<double> scaled(std::vector<double> samples, double k);
std::vector<double> inverted(std::vector<double> samples, double k);

// Figures that do not fit a Google Benchmark counter (the samples of every
// round, by name), kept for the summary that main prints. Main thread only.
void note_samples(const std::string& key, std::vector<double> samples);
const std::vector<double>* noted_samples(const std::string& key);
void note_text(const std::string& key, std::string text);
const std::string* noted_text(const std::string& key);

// Raw transfers over any stream with the library's read/write: every byte,
// or false at end of stream or on an error.
// transfer_all: repeats `step` (one read or write) until `bytes` is used up.
template <class Byte, class Step>
bool transfer_all(std::span<Byte> bytes, Step step) {
  while (!bytes.empty()) {
    auto n = step(bytes);
    if (!n) {
      if (n.error().kind() == qor::IoErrorKind::Interrupted) continue;
      return false;
    }
    if (*n == 0) return false;
    bytes = bytes.subspan(*n);
  }
  return true;
}

template <class S>
bool write_all(S& s, std::span<const std::uint8_t> bytes) {
  return transfer_all(bytes, [&](std::span<const std::uint8_t> rest) { return s.write(rest); });
}

template <class S>
bool write_all(S& s, std::string_view bytes) {
  return write_all(s, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

template <class S>
bool read_exact(S& s, std::span<std::uint8_t> bytes) {
  return transfer_all(bytes, [&](std::span<std::uint8_t> rest) { return s.read(rest); });
}

inline std::uint32_t prefix_length(const std::uint8_t (&prefix)[4]) {
  return std::uint32_t{prefix[0]} << 24 | std::uint32_t{prefix[1]} << 16 |
         std::uint32_t{prefix[2]} << 8 | std::uint32_t{prefix[3]};
}

// read_raw_frame: one frame: its length into `length`, its body into the
// front of `body`; false at end of stream, on an error, or when the body does
// not fit.
template <class S>
bool read_raw_frame(S& s, std::span<std::uint8_t> body, std::uint32_t& length) {
  std::uint8_t prefix[4];
  if (!read_exact(s, prefix)) return false;
  length = prefix_length(prefix);
  if (length > body.size()) return false;
  return read_exact(s, body.first(length));
}

// PlainFrames: how a single-threaded reader that wants few system calls
// reads frames: one read of up to `capacity` bytes (64 KiB, as the library's
// reader) brings as many frames as the socket holds, and each body that fits
// is handed out where it lies; a larger body is read straight into a block of
// its own at exactly its length (what is buffered of it copied first), which
// the caller may take over with take_large() (so that a document parsed from
// it keeps it and its strings point into it). Returns false at end of stream
// or on an error; `body` stays valid until the next call or until the block
// is taken and freed.
class PlainFrames {
 public:
  explicit PlainFrames(std::size_t capacity = std::size_t{64} << 10) : buffer_(capacity) {}

  template <class S>
  bool next(S& s, std::span<const std::uint8_t>& body) {
    if (!fill(s, 4)) return false;
    std::uint8_t prefix[4];
    std::memcpy(prefix, buffer_.data() + begin_, 4);
    begin_ += 4;
    const std::uint32_t length = prefix_length(prefix);
    large_.reset();
    if (length <= buffer_.size()) {
      if (!fill(s, length)) return false;
      body = std::span<const std::uint8_t>(buffer_.data() + begin_, length);
      begin_ += length;
      return true;
    }
    large_.reset(static_cast<char*>(::operator new(length)));
    auto* large = reinterpret_cast<std::uint8_t*>(large_.get());
    const std::size_t buffered = end_ - begin_;
    std::memcpy(large, buffer_.data() + begin_, buffered);
    begin_ = end_ = 0;
    if (!read_exact(s, std::span(large + buffered, length - buffered))) return false;
    body = std::span<const std::uint8_t>(large, length);
    return true;
  }

  // take_large: the block the last body was read into when it was larger
  // than the buffer (null otherwise).
  qor::json::detail::Block take_large() noexcept { return std::move(large_); }

 private:
  template <class S>
  bool fill(S& s, std::size_t n) {
    if (end_ - begin_ >= n) return true;
    if (begin_ == end_) {
      begin_ = end_ = 0;
    } else if (buffer_.size() - begin_ < n) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    while (end_ - begin_ < n) {
      auto got = s.read(std::span(buffer_.data() + end_, buffer_.size() - end_));
      if (!got) {
        if (got.error().kind() == qor::IoErrorKind::Interrupted) continue;
        return false;
      }
      if (*got == 0) return false;
      end_ += *got;
    }
    return true;
  }

  std::vector<std::uint8_t> buffer_;
  qor::json::detail::Block large_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace qor_bench
