// unique_socket_name: a fresh local socket name for one run of the deadline
// test, "qor-daemon-ipc-deadline-{pid}-{n}.sock", where n counts the names this
// process has made, from 0 (wrapping after the largest 32-bit value). Any
// thread; concurrent callers get distinct numbers.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace quodrell {

// The names made so far; only unique_socket_name changes it.
extern std::atomic<std::uint32_t> SOCKET_NAME_COUNTER;

std::string unique_socket_name();

}  // namespace quodrell
