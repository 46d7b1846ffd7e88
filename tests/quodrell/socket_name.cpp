#include "socket_name.hpp"

#include <unistd.h>

namespace quodrell {

std::atomic<std::uint32_t> SOCKET_NAME_COUNTER{0};

std::string unique_socket_name() {
  // The number is taken before the process id is read, though the name
  // shows the process id first.
  const std::uint32_t n = SOCKET_NAME_COUNTER.fetch_add(1, std::memory_order_relaxed);
  const auto pid = static_cast<std::uint32_t>(::getpid());
  return "qor-daemon-ipc-deadline-" + std::to_string(pid) + "-" + std::to_string(n) + ".sock";
}

}  // namespace quodrell
