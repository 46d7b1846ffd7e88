// BrainClient: the brain's end of its link to the broker.
//
// BrainClient::connect_pump connects, sends the brain's hello and puts the
// connection into pump mode: a background thread named "pump-ipc-reader"
// reads every frame that arrives and passes each result (an Envelope or the
// IoError that ended the reading) through an unbounded channel. The client
// takes results from that channel on the caller's thread, waiting without
// limit or until a deadline; the deadline is what bounds a request, since a
// socket read itself has no time-out.
//
// Ownership: the client owns its connection (BrainConn), its read timeout and
// its sequence state. In pump mode the reader thread owns the connection's
// read half and the channel's sending end; the client owns the write half,
// the receiving end and the thread handle. Releasing the client writes
// nothing: it gives up the write half (the connection stays open while the
// reader holds the read half), closes its end of the channel and detaches the
// reader thread, which ends by itself once the broker writes or closes. The
// reader thread touches only what it owns, so it may outlive the client and
// even main().
//
// Threads: one thread at a time uses a client (every call but
// read_deadline() needs exclusive use); it may be moved between threads
// between calls.
//
// Failures (Result<T> = std::expected<T, IoError>):
//   - connect_pump: the transport's connect or hello write error, unchanged;
//   - read_envelope: the reader's forwarded error, unchanged; UnexpectedEof
//     "brain IPC reader thread ended (conn closed)" once the reader has ended
//     and nothing is queued; TimedOut "brain IPC read deadline elapsed";
//   - next_event: those, InvalidData for a payload that does not decode, a
//     sequence gap or bad Base64;
//   - net_stream_open: those, Other carrying an "error" event's message;
//   - every one of them: OutOfMemory when an allocation fails, instead of
//     an escaping std::bad_alloc.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>

#include "qor/brain_event.hpp"
#include "qor/channel.hpp"
#include "qor/frame.hpp"
#include "qor/io_error.hpp"
#include "qor/local_socket.hpp"
#include "qor/msg.hpp"
#include "qor/sequence.hpp"

namespace qor {

using Deadline = std::chrono::steady_clock::time_point;

// The connection a client holds.
struct BrainConn {
  // Pump mode: a reader thread feeds the channel. Released in field order:
  // writer, rx, then reader_thread, which is detached, never joined.
  struct Pump {
    IpcWriteHalf writer;
    ChannelReceiver<Result<Envelope>> rx;
    std::thread reader_thread;
    // Set once the reader's failure has been taken: it is always the last
    // item, so the channel is as good as closed even while the reader
    // thread is still on its way out.
    bool reader_ended = false;

    Pump(IpcWriteHalf w, ChannelReceiver<Result<Envelope>> r, std::thread t)
        : writer(std::move(w)), rx(std::move(r)), reader_thread(std::move(t)) {}
    Pump(Pump&&) noexcept = default;
    // Releases what this one holds, in field order, then takes `other`'s.
    Pump& operator=(Pump&& other) noexcept;
    ~Pump() { release(); }

   private:
    void release() noexcept;
  };
  // Direct mode: the whole stream, read and written by the client's thread.
  // Nothing in the library creates one.
  struct Direct {
    IpcStream stream;
  };

  std::variant<Pump, Direct> mode;
};

class BrainClient {
 public:
  // connect_pump: connects to `name`, sends the hello (role Brain) on the
  // whole stream without waiting for any answer, then splits the stream and
  // starts the reader thread. `connect_value` is kept and not interpreted.
  // Fails with the connect or hello error; then no thread has started.
  // When the reader thread cannot be started (its stack cannot be mapped,
  // as under an RLIMIT_AS without room for it, or no thread may be added)
  // it returns nothing: the calling thread stops with ThreadStop
  // "spawn pump-ipc-reader thread: <cause>" ("Resource temporarily
  // unavailable"). The hello has been sent by then; the connection is
  // closed, so the broker reads the hello and then the end of the stream.
  [[nodiscard]] static Result<BrainClient> connect_pump(
      std::string_view name, std::int64_t connect_value,
      std::optional<std::chrono::nanoseconds> read_timeout);

  // A moved-from client holds no connection; it may only be destroyed or
  // assigned to. Assigning releases the connection it held as destroying it
  // would.
  BrainClient(BrainClient&&) noexcept = default;
  BrainClient& operator=(BrainClient&&) noexcept = default;
  ~BrainClient() = default;

  // read_deadline: now + read_timeout, or none when the timeout is unset
  // (a deadline past the clock's range is the clock's largest point).
  std::optional<Deadline> read_deadline() const;

  // read_envelope: the next frame result. Without a deadline it waits
  // without limit; with one, a frame already queued is returned even when the
  // deadline has passed.
  [[nodiscard]] Result<Envelope> read_envelope(std::optional<Deadline> deadline);

  // send: writes one frame of `kind` carrying `payload`. Never waits for the
  // reader thread.
  [[nodiscard]] Result<void> send(std::string_view kind, json::Value payload);

  // next_event: the next event, decoded, sequence-checked, its Base64 data
  // decoded. Older numbered events are skipped under the same deadline.
  [[nodiscard]] Result<BrainEvent> next_event(std::optional<Deadline> deadline);

  // net_stream_open: asks the broker to open a stream on `conn_id` and waits
  // (deadline taken after the write) for "net-stream-opened", an "error"
  // event, a failure or the deadline. Other events are consumed meanwhile.
  [[nodiscard]] Result<NetStreamOpened> net_stream_open(std::uint64_t conn_id,
                                                        std::optional<std::uint64_t> op_id);

  std::int64_t connect_value() const noexcept { return connect_value_; }

 private:
  friend struct BrainClientTestAccess;  // tests seed and inspect the sequence state

  BrainClient(BrainConn conn, std::optional<std::chrono::nanoseconds> read_timeout,
              std::int64_t connect_value);

  // The public calls above, each of which turns std::bad_alloc from these
  // into an OutOfMemory error.
  [[nodiscard]] static Result<BrainClient> connect_pump_unguarded(
      std::string_view name, std::int64_t connect_value,
      std::optional<std::chrono::nanoseconds> read_timeout);
  [[nodiscard]] Result<Envelope> read_envelope_unguarded(std::optional<Deadline> deadline);
  [[nodiscard]] Result<NetStreamOpened> net_stream_open_unguarded(
      std::uint64_t conn_id, std::optional<std::uint64_t> op_id);

  // dispatch: the event an envelope stands for, or nullopt when it is an
  // older numbered event to skip.
  [[nodiscard]] std::optional<Result<BrainEvent>> dispatch(Envelope envelope);
  // The two data events are read with their Base64 text in place in the
  // payload, and decoded from there.
  [[nodiscard]] std::optional<Result<BrainEvent>> on_record(
      const BasicOutputEvent<std::string_view>& e);
  [[nodiscard]] std::optional<Result<BrainEvent>> on_record(
      const BasicNetStreamData<std::string_view>& e);
  [[nodiscard]] std::optional<Result<BrainEvent>> on_record(NetPresenceEvent e);
  [[nodiscard]] std::optional<Result<BrainEvent>> on_record(ErrorEvent e);
  template <class Record>
  [[nodiscard]] std::optional<Result<BrainEvent>> on_record(Record r);

  // Members go in reverse order of declaration: the connection first, then
  // the per-stream and then the per-session sequence state.
  std::optional<std::chrono::nanoseconds> read_timeout_;
  std::unordered_map<std::uint64_t, NextSeq> output_seqs_;
  std::unordered_map<std::uint64_t, NextSeq> stream_seqs_;
  NextSeq output_seq_;
  std::optional<NextSeq> presence_seq_;
  // Kept for the embedding daemon; nothing here reads or changes them.
  std::optional<std::int64_t> reserved_optional_;
  std::int64_t reserved_ = 0;
  std::int64_t connect_value_ = 0;
  BrainConn conn_;
};

// spawn_reader: splits `stream`, creates the channel and starts the
// "pump-ipc-reader" thread. Stops the calling thread ("spawn pump-ipc-reader
// thread: <error>") when the thread cannot be started.
[[nodiscard]] BrainConn::Pump spawn_reader(IpcStream stream);

// ipc_reader_loop: the reader thread's body. Writes "PUMP_IPC_READER:
// spawned" and, at its end, "PUMP_IPC_READER: exited" to standard error;
// forwards every frame result; ends after forwarding a failure or once the
// client's end of the channel is gone. Nothing escapes it: running out of
// memory is forwarded as an OutOfMemory error, the last item.
void ipc_reader_loop(IpcReadHalf reader, ChannelSender<Result<Envelope>> tx) noexcept;

}  // namespace qor
