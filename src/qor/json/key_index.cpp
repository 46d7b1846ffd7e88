#include "qor/json/key_index.hpp"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <functional>
#include <thread>

#include <unistd.h>

#if __has_include(<sys/random.h>)
#include <sys/random.h>
#define QOR_HAVE_GETRANDOM 1
#endif
#if __has_include(<sys/auxv.h>)
#include <sys/auxv.h>
#define QOR_HAVE_AT_RANDOM 1
#endif

namespace qor::json::detail {
namespace {

std::uint64_t nanoseconds(clockid_t clock) noexcept {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(t.tv_nsec);
}

}  // namespace

SipKey fallback_hash_key() noexcept {
  static std::atomic<std::uint64_t> calls{0};
  const int on_stack = 0;
  std::uint64_t seed[10] = {
      calls.fetch_add(1, std::memory_order_relaxed),
      reinterpret_cast<std::uintptr_t>(&on_stack),
      reinterpret_cast<std::uintptr_t>(&calls),
      reinterpret_cast<std::uintptr_t>(&fallback_hash_key),
      nanoseconds(CLOCK_REALTIME),
      nanoseconds(CLOCK_MONOTONIC),
      static_cast<std::uint64_t>(getpid()),
      std::hash<std::thread::id>{}(std::this_thread::get_id()),
  };
#ifdef QOR_HAVE_AT_RANDOM
  // 16 bytes the kernel gives each program as it starts (the C library's
  // stack guard comes from them too, so they go into the mix, never out).
  if (const auto at_random = getauxval(AT_RANDOM); at_random != 0)
    std::memcpy(&seed[8], reinterpret_cast<const void*>(at_random), 16);
#endif
  const std::string_view bytes(reinterpret_cast<const char*>(seed), sizeof seed);
  // Two different fixed keys make two independent words of the mix.
  return SipKey{sip_hash<2, 4>(SipKey{0x0123456789abcdef, 0xfedcba9876543210}, bytes),
                sip_hash<2, 4>(SipKey{0x243f6a8885a308d3, 0x13198a2e03707344}, bytes)};
}

SipKey fresh_hash_key() noexcept {
#ifdef QOR_HAVE_GETRANDOM
  // The key is made on a reader thread, the first time an object outgrows
  // the linear scan: GRND_NONBLOCK, so that an unseeded pool makes it fall
  // back rather than stall the link.
  const int saved_errno = errno;
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, GRND_NONBLOCK);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EAGAIN (unseeded), ENOSYS (old kernel), seccomp refusal
    }
  }
  errno = saved_errno;
  if (got == sizeof bytes) return SipKey{sip::load64(bytes), sip::load64(bytes + 8)};
#endif
  return fallback_hash_key();
}

const SipKey& process_hash_key() noexcept {
  static const SipKey key = fresh_hash_key();
  return key;
}

}  // namespace qor::json::detail
