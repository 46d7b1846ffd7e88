/*
 * Helpers shared by the benchmarks. fail() reports a message and ends the process at once.
 * stream_pair, local_connection and connect_brain each return two connected IPC ends: a raw socket
 * pair, or a freshly named local listener whose hello has already been checked. PinnedCpus limits
 * the calling thread to some of its allowed processors for the object's lifetime. run_rounds and
 * timed_rounds time contestants in a rotating order, the spread and ratio helpers summarise those
 * times, and the note_ functions keep samples and text under string keys in process-wide maps for
 * later lookup.
 */
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>

#include "benches.hpp"
#include "qor/transport.hpp"

namespace qor_bench {

void fail(std::string_view what) {
  // What the table has printed so far stays readable above the message.
  std::cout.flush();
  std::fflush(stdout);
  std::string line = "qor_bench: ";
  line += what;
  line += '\n';
  // One write(2): nothing else is needed that another thread could hold.
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    // A write cut short by a signal is retried; any other error, or a write of zero bytes, ends
    // the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Straight out: no destructor runs, so threads still running (a broker,
  // the library's reader) cannot turn this into std::terminate.
  std::_Exit(1);
}

std::pair<qor::IpcStream, qor::IpcStream> stream_pair() {
  int fds[2];
  // Both ends are close-on-exec, so a child started with exec does not keep the connection open.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair failed");
  return {qor::IpcStream(qor::local_socket::OwnedFd(fds[0])),
          qor::IpcStream(qor::local_socket::OwnedFd(fds[1]))};
}

std::string unique_socket_name() {
  static std::atomic<int> serial{0};
  // The process id plus a counter gives each call its own name, e.g. "qor-bench-4242-0" and then
  // "qor-bench-4242-1".
  return "qor-bench-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
}

std::pair<qor::IpcStream, qor::IpcStream> local_connection() {
  const std::string name = unique_socket_name();
  auto listener = qor::transport::bind(name);
  if (!listener) fail("bind: " + listener.error().text());
  auto client = qor::transport::connect(name);
  if (!client) fail("connect: " + client.error().text());
  // Both ends run on one thread: the client connects and writes its hello before the listener
  // accepts, so the connection waits in the listen backlog and the hello waits in the socket
  // buffer until accept and read_hello take them.
  if (auto hello = qor::transport::send_hello(*client, qor::Role::Brain); !hello) {
    fail("send_hello: " + hello.error().text());
  }
  auto broker = listener->accept();
  if (!broker) fail("accept: " + broker.error().text());
  if (auto hello = qor::transport::read_hello(*broker, qor::Role::Brain); !hello) {
    fail("read_hello: " + hello.error().text());
  }
  return {std::move(*client), std::move(*broker)};
}

BrainLink connect_brain(std::optional<std::chrono::nanoseconds> read_timeout) {
  const std::string name = unique_socket_name();
  auto listener = qor::transport::bind(name);
  if (!listener) fail("bind: " + listener.error().text());
  auto client = qor::BrainClient::connect_pump(name, 0, read_timeout);
  if (!client) fail("connect_pump: " + client.error().text());
  auto broker = listener->accept();
  if (!broker) fail("accept: " + broker.error().text());
  // connect_pump sent the hello itself, so here only the broker end checks it.
  if (auto hello = qor::transport::read_hello(*broker, qor::Role::Brain); !hello) {
    fail("read_hello: " + hello.error().text());
  }
  return BrainLink{std::move(*client), std::move(*broker)};
}

// ---- CPU pinning ---------------------------------------------------------------

PinnedCpus::PinnedCpus(int cpus) : saved_(sizeof(cpu_set_t)) {
  cpu_set_t now;
  CPU_ZERO(&now);
  if (int e = pthread_getaffinity_np(pthread_self(), sizeof now, &now); e != 0) {
    fail(std::string("pthread_getaffinity_np: ") + std::strerror(e));
  }
  std::memcpy(saved_.data(), &now, sizeof now);
  std::vector<int> allowed;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &now)) allowed.push_back(c);
  }
  // When nothing needs pinning, saved_ is emptied so that the destructor leaves the affinity
  // alone.
  if (cpus <= 0 || static_cast<std::size_t>(cpus) >= allowed.size()) {
    // Unpinned, or asked for no fewer processors than there are.
    cpus_ = static_cast<int>(allowed.size());
    list_ = "any of " + std::to_string(allowed.size());
    saved_.clear();  // nothing to restore
    return;
  }
  cpu_set_t pinned;
  CPU_ZERO(&pinned);
  // The highest-numbered allowed processors are used: if 0 to 3 are allowed and cpus is 2, the
  // thread is pinned to 2 and 3, and list_ is "2,3".
  for (std::size_t i = allowed.size() - static_cast<std::size_t>(cpus); i < allowed.size(); ++i) {
    CPU_SET(allowed[i], &pinned);
    if (!list_.empty()) list_ += ',';
    list_ += std::to_string(allowed[i]);
  }
  if (int e = pthread_setaffinity_np(pthread_self(), sizeof pinned, &pinned); e != 0) {
    fail(std::string("pthread_setaffinity_np: ") + std::strerror(e));
  }
  cpus_ = cpus;
}

PinnedCpus::~PinnedCpus() {
  // The destructor sets the affinity of whichever thread runs it, so the object must be destroyed
  // on the thread that created it.
  if (saved_.empty()) return;
  cpu_set_t before;
  std::memcpy(&before, saved_.data(), sizeof before);
  if (int e = pthread_setaffinity_np(pthread_self(), sizeof before, &before); e != 0) {
    fail(std::string("restoring the affinity: ") + std::strerror(e));
  }
}

// ---- Paired rounds -------------------------------------------------------------

Spread spread_of(std::vector<double> samples) {
  // With no samples, the median, minimum and maximum are all NaN.
  if (samples.empty()) return Spread{NAN, NAN, NAN};
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  // For an even count the two middle values are averaged: {3,1,2,4} sorts to 1,2,3,4, which gives
  // (2+3)/2 = 2.5.
  const double median = n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  return Spread{median, samples.front(), samples.back()};
}

std::vector<std::vector<double>> run_rounds(int rounds, std::span<const Contestant> contestants) {
  std::vector<std::vector<double>> seconds(contestants.size());
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k < contestants.size(); ++k) {
      // Each round starts one contestant later. With three contestants, round 0 runs 0,1,2 and
      // round 1 runs 1,2,0. seconds[i] still gets exactly one sample per round.
      const std::size_t i = (k + static_cast<std::size_t>(r)) % contestants.size();
      seconds[i].push_back(contestants[i].run());
    }
  }
  return seconds;
}

std::vector<std::vector<double>> timed_rounds(benchmark::State& state, int rounds,
                                              std::span<const Contestant> contestants) {
  std::vector<std::vector<double>> seconds;
  for (auto _ : state) {
    seconds = run_rounds(rounds, contestants);
    double total = 0;
    for (const auto& s : seconds) {
      for (const double x : s) total += x;
    }
    // The reported time is the sum of every sample from every contestant, and only the last
    // iteration's samples are returned.
    state.SetIterationTime(total);
  }
  return seconds;
}

std::vector<double> per_round(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out;
  // Stops at the shorter vector: a = {2,4} and b = {1,2,9} give {2,2}.
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) out.push_back(a[i] / b[i]);
  return out;
}

std::vector<double> scaled(std::vector<double> samples, double k) {
  for (double& s : samples) s *= k;
  return samples;
}

std::vector<double> inverted(std::vector<double> samples, double k) {
  // For example, k bytes over s seconds gives a rate: 1000 / 0.5 = 2000. A zero sample gives
  // infinity.
  for (double& s : samples) s = k / s;
  return samples;
}

namespace {
std::map<std::string, std::vector<double>>& sample_store() {
  // The store is a function-local static, so it exists from first use, even when that use comes
  // during static initialisation.
  static std::map<std::string, std::vector<double>> store;
  return store;
}
std::map<std::string, std::string>& text_store() {
  static std::map<std::string, std::string> store;
  return store;
}
}  // namespace

void note_samples(const std::string& key, std::vector<double> samples) {
  // Noting a key again replaces its earlier samples.
  sample_store()[key] = std::move(samples);
}
const std::vector<double>* noted_samples(const std::string& key) {
  const auto it = sample_store().find(key);
  // The pointer refers into the map, so it shows any later note under the same key.
  return it == sample_store().end() ? nullptr : &it->second;
}
void note_text(const std::string& key, std::string text) { text_store()[key] = std::move(text); }
const std::string* noted_text(const std::string& key) {
  const auto it = text_store().find(key);
  return it == text_store().end() ? nullptr : &it->second;
}

}  // namespace qor_bench
