#include "qor/brain.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <new>
#include <system_error>
#include <type_traits>

#include "qor/codec.hpp"
#include "qor/transport.hpp"

namespace qor {
namespace {

constexpr char kThreadName[] = "pump-ipc-reader";
static_assert(sizeof kThreadName - 1 <= 15, "thread names are limited to 15 bytes");

// One write(2) per line, straight to the descriptor: no stdio buffer, no
// lock, nothing that static destruction could have torn down.
void write_stderr_line(std::string_view line) {
  while (::write(STDERR_FILENO, line.data(), line.size()) < 0 && errno == EINTR) {
  }
}

}  // namespace

void BrainConn::Pump::release() noexcept {
  { IpcWriteHalf released = std::move(writer); }
  { ChannelReceiver<Result<Envelope>> released = std::move(rx); }
  if (reader_thread.joinable()) reader_thread.detach();
}

BrainConn::Pump& BrainConn::Pump::operator=(Pump&& other) noexcept {
  if (this != &other) {
    release();
    writer = std::move(other.writer);
    rx = std::move(other.rx);
    reader_thread = std::move(other.reader_thread);
    reader_ended = other.reader_ended;
  }
  return *this;
}

// The last item goes into the channel's reserved slot, so the failure that
// ends the reader always reaches the client, even with no memory to spare.
static_assert(std::is_nothrow_move_constructible_v<Result<Envelope>>);

void ipc_reader_loop(IpcReadHalf reader, ChannelSender<Result<Envelope>> tx) noexcept {
  write_stderr_line("PUMP_IPC_READER: spawned\n");
  // Many frames per read of the socket; nobody else reads this half.
  codec::FrameReader frames;
  for (;;) {
    // A failed allocation comes back as an OutOfMemory error.
    Result<Envelope> frame = frames.read_frame(reader);
    if (!frame) {
      tx.finish(std::move(frame));  // the failure is the last item
      break;
    }
    bool sent = false;
    try {
      sent = tx.send(std::move(frame));
    } catch (const std::bad_alloc&) {
      // The frame is lost; the client learns why, and nothing after it is
      // read, as after any failed read.
      tx.finish(std::unexpected(out_of_memory("queueing a frame for the client")));
      break;
    }
    if (!sent) break;  // the client is gone
  }
  write_stderr_line("PUMP_IPC_READER: exited\n");
}

BrainConn::Pump spawn_reader(IpcStream stream) {
  auto [read_half, write_half] = std::move(stream).split();
  auto [tx, rx] = make_channel<Result<Envelope>>();
  std::thread thread;
  try {
    thread = std::thread(
        [](IpcReadHalf r, ChannelSender<Result<Envelope>> s) {
          pthread_setname_np(pthread_self(), kThreadName);
          ipc_reader_loop(std::move(r), std::move(s));
        },
        std::move(read_half), std::move(tx));
  } catch (const std::system_error& e) {
    stop_thread("spawn pump-ipc-reader thread", e.what());
  }
  return BrainConn::Pump(std::move(write_half), std::move(rx), std::move(thread));
}

BrainClient::BrainClient(BrainConn conn, std::optional<std::chrono::nanoseconds> read_timeout,
                         std::int64_t connect_value)
    : read_timeout_(read_timeout), connect_value_(connect_value), conn_(std::move(conn)) {}

Result<BrainClient> BrainClient::connect_pump(
    std::string_view name, std::int64_t connect_value,
    std::optional<std::chrono::nanoseconds> read_timeout) {
  return or_out_of_memory("connecting a pump-mode brain", [&] {
    return connect_pump_unguarded(name, connect_value, read_timeout);
  });
}

Result<BrainClient> BrainClient::connect_pump_unguarded(
    std::string_view name, std::int64_t connect_value,
    std::optional<std::chrono::nanoseconds> read_timeout) {
  auto stream = transport::connect(name);
  if (!stream) return std::unexpected(std::move(stream.error()));
  // The hello goes out on the whole stream before the split, so it is the
  // first frame the broker sees; nothing is read back.
  if (auto hello = transport::send_hello(*stream, Role::Brain); !hello) {
    return std::unexpected(std::move(hello.error()));
  }
  return BrainClient(BrainConn{spawn_reader(std::move(*stream))}, read_timeout, connect_value);
}

std::optional<Deadline> BrainClient::read_deadline() const {
  if (!read_timeout_) return std::nullopt;
  const Deadline now = std::chrono::steady_clock::now();
  const auto room = Deadline::max() - now;
  if (*read_timeout_ >= room) return Deadline::max();
  return now + std::chrono::duration_cast<Deadline::duration>(*read_timeout_);
}

Result<Envelope> BrainClient::read_envelope(std::optional<Deadline> deadline) {
  return or_out_of_memory("reading a frame result",
                          [&] { return read_envelope_unguarded(deadline); });
}

Result<Envelope> BrainClient::read_envelope_unguarded(std::optional<Deadline> deadline) {
  if (auto* direct = std::get_if<BrainConn::Direct>(&conn_.mode)) {
    return codec::read_frame(direct->stream);
  }
  auto& pump = std::get<BrainConn::Pump>(conn_.mode);
  const auto reader_ended = [] {
    return std::unexpected(
        IoError(IoErrorKind::UnexpectedEof, "brain IPC reader thread ended (conn closed)"));
  };
  if (pump.reader_ended) return reader_ended();
  auto item = deadline ? pump.rx.recv_until(*deadline) : pump.rx.recv();
  if (item) {
    if (!item->has_value()) pump.reader_ended = true;
    return std::move(*item);
  }
  switch (item.error()) {
    case RecvError::Closed:
      return reader_ended();
    case RecvError::Timeout:
      return std::unexpected(IoError(IoErrorKind::TimedOut, "brain IPC read deadline elapsed"));
  }
  return std::unexpected(IoError(IoErrorKind::Other, "unreachable channel state"));
}

Result<void> BrainClient::send(std::string_view kind, json::Value payload) {
  return or_out_of_memory("sending a frame", [&]() -> Result<void> {
    const Envelope envelope = Envelope::make(kind, std::move(payload));
    if (auto* direct = std::get_if<BrainConn::Direct>(&conn_.mode)) {
      return codec::write_frame(direct->stream, envelope);
    }
    return codec::write_frame(std::get<BrainConn::Pump>(conn_.mode).writer, envelope);
  });
}

}  // namespace qor
