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
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_count.hpp"
#include "benches.hpp"
#include "corpus.hpp"
#include "qor/codec.hpp"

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

Measured measure() {
  int fds[2];
  if (::pipe(fds) != 0) fail("pipe failed");
  // Everything exec needs is made before the fork: the child of a process
  // with threads may only make async-signal-safe calls until it execs.
  const std::string fd_text = std::to_string(fds[1]);
  char arg0[] = "qor_bench";
  char arg1[] = "--memory-child";
  std::vector<char> arg2(fd_text.begin(), fd_text.end());
  arg2.push_back('\0');
  char* const argv[] = {arg0, arg1, arg2.data(), nullptr};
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

}  // namespace

int memory_child_main(const char* fd_text) {
  const int fd = std::atoi(fd_text);
  const Measured m = measure_in_child();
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
}

}  // namespace qor_bench
