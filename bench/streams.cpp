#include <sys/socket.h>

#include <stdexcept>
#include <string>

#include "benches.hpp"

namespace qor_bench {

void fail(std::string_view what) { throw std::runtime_error(std::string(what)); }

std::pair<qor::IpcStream, qor::IpcStream> stream_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair failed");
  return {qor::IpcStream(qor::local_socket::OwnedFd(fds[0])),
          qor::IpcStream(qor::local_socket::OwnedFd(fds[1]))};
}

}  // namespace qor_bench
