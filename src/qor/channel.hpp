// ChannelSender<T> / ChannelReceiver<T>: the two ends of an unbounded
// single-producer single-consumer channel, made together by make_channel<T>().
// The brain's pump carries frame read results through one (T =
// Result<Envelope>): the reader thread sends, the client receives.
//
// Ownership: both ends hold one shared state (the queue, a mutex and a
// condition variable) by shared_ptr, so either end may outlive the other,
// and a detached thread that holds the sender may outlive main: the state
// refers to nothing static. A queued item belongs to the channel until it is
// received; when the receiver goes, the items still queued are released with
// it. Both ends are move-only; a moved-from end acts as an end whose peer is
// gone.
//
// Threads: each end is used by one thread at a time; the sender's thread and
// the receiver's thread may call at the same time, and an end may move to
// another thread between calls. send never waits for the receiver (it takes
// the lock only to append, and signals only a receiver that is waiting, so
// a busy receiver costs the sender no wake-up); recv and recv_until block the
// receiver's thread. The receiver takes everything queued in one go under
// the lock and hands it out from there, so a flow of many small items costs
// it one lock per batch rather than one per item.
//
// Failures:
//   - send: false once the receiver is gone; the item is then released.
//     Throws std::bad_alloc when the queue cannot grow (nothing is queued).
//   - finish: the sender's last item, queued in a slot reserved when the
//     channel was made, so it never needs memory; false once the receiver
//     is gone. The sender is closed by it.
//   - recv: RecvError::Closed once the sender is gone and every item queued
//     before that has been received.
//   - recv_until: as recv, plus RecvError::Timeout when the deadline passes
//     with the queue empty and the sender alive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace qor {

enum class RecvError : std::uint8_t {
  Closed,   // the sender is gone and the queue is empty
  Timeout,  // the deadline passed with the queue empty and the sender alive
};

namespace channel_detail {

// The state both ends share. Every field below the mutex is guarded by it,
// and only these member functions, each of which takes the lock, reach them.
template <class T>
class State {
 public:
  // push: appends `item` (moved from) and wakes the receiver; false, with
  // `item` left to the caller, once the receiver is gone.
  bool push(T& item) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (!receiver_alive_) return false;
      queue_.push_back(std::move(item));
      wake = receiver_waiting_;
    }
    // A receiver that is not waiting finds the item when it next looks; only
    // a waiting one costs a wake-up.
    if (wake) ready_.notify_one();
    return true;
  }

  // push_last: puts `item` in the reserved last slot and closes the sender
  // side; allocates nothing. False, with `item` left to the caller, once the
  // receiver is gone.
  bool push_last(T& item) noexcept {
    {
      std::lock_guard lock(mutex_);
      sender_alive_ = false;
      if (!receiver_alive_) return false;
      last_.emplace(std::move(item));
    }
    ready_.notify_all();
    return true;
  }

  // take_all: every queued item, moved into `batch` (empty on entry) in
  // order, or the last item into `last` once nothing else is queued; waits
  // until there is something, the sender is gone or `deadline` (when given)
  // has passed. A queued item always wins, even past the deadline. The wait
  // takes the one absolute deadline and a predicate, so spurious wake-ups
  // never stretch or cut it. The queue and the batch swap storage, so in a
  // steady flow neither side allocates.
  std::expected<void, RecvError> take_all(
      std::vector<T>& batch, std::optional<T>& last,
      std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    // last_ is only ever set together with sender_alive_ = false.
    const auto ready = [this] { return !queue_.empty() || !sender_alive_; };
    if (!ready()) {
      receiver_waiting_ = true;
      if (deadline) {
        ready_.wait_until(lock, *deadline, ready);
      } else {
        ready_.wait(lock, ready);
      }
      receiver_waiting_ = false;
    }
    if (!queue_.empty()) {
      queue_.swap(batch);
      return {};
    }
    if (last_) {
      last.emplace(std::move(*last_));
      last_.reset();
      return {};
    }
    return std::unexpected(sender_alive_ ? RecvError::Timeout : RecvError::Closed);
  }

  void close_sender() noexcept {
    {
      std::lock_guard lock(mutex_);
      sender_alive_ = false;
    }
    ready_.notify_all();
  }

  // close_receiver: later pushes fail; the queued items are released here,
  // outside the lock.
  void close_receiver() noexcept {
    std::vector<T> dropped;
    std::optional<T> dropped_last;
    {
      std::lock_guard lock(mutex_);
      receiver_alive_ = false;
      dropped.swap(queue_);
      dropped_last.swap(last_);
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;  // signalled on a push the receiver waits for, and when the
                                   // sender goes
  std::vector<T> queue_;           // guarded by mutex_
  std::optional<T> last_;          // guarded by mutex_; comes after queue_
  bool sender_alive_ = true;       // guarded by mutex_
  bool receiver_waiting_ = false;  // guarded by mutex_: set while take_all waits
  bool receiver_alive_ = true;     // guarded by mutex_
};

}  // namespace channel_detail

template <class T>
class ChannelSender;
template <class T>
class ChannelReceiver;

// make_channel: a new, empty channel's two ends.
template <class T>
[[nodiscard]] std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel();

template <class T>
class ChannelSender {
 public:
  ChannelSender(ChannelSender&&) noexcept = default;
  ChannelSender& operator=(ChannelSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ChannelSender(const ChannelSender&) = delete;
  ChannelSender& operator=(const ChannelSender&) = delete;
  // Marks the sender gone and wakes the receiver.
  ~ChannelSender() { close(); }

  // send: queues `item`; never waits for the receiver. False (the item
  // released) once the receiver is gone. Throws std::bad_alloc, queueing
  // nothing, when the queue cannot grow.
  [[nodiscard]] bool send(T item) { return state_ != nullptr && state_->push(item); }

  // finish: queues `item` as the last one, without allocating, and closes
  // this end. False (the item released) once the receiver is gone.
  bool finish(T item) noexcept {
    const bool sent = state_ != nullptr && state_->push_last(item);
    state_.reset();
    return sent;
  }

 private:
  friend std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel<T>();
  explicit ChannelSender(std::shared_ptr<channel_detail::State<T>> state)
      : state_(std::move(state)) {}

  void close() noexcept {
    if (state_ == nullptr) return;
    state_->close_sender();
    state_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver(ChannelReceiver&& other) noexcept
      : state_(std::move(other.state_)),
        batch_(std::move(other.batch_)),
        next_(std::exchange(other.next_, 0)) {
    other.batch_.clear();
  }
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
      batch_ = std::move(other.batch_);
      other.batch_.clear();
      next_ = std::exchange(other.next_, 0);
    }
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  // Marks the receiver gone (later sends fail) and releases the queued items.
  ~ChannelReceiver() { close(); }

  // recv: the next item; waits without limit. Closed once the sender is gone
  // and the queue is empty.
  [[nodiscard]] std::expected<T, RecvError> recv() { return take(std::nullopt); }

  // recv_until: as recv, but gives Timeout when `deadline` passes with the
  // queue empty and the sender alive. An item that is already queued is
  // always taken, even when the deadline has passed.
  [[nodiscard]] std::expected<T, RecvError> recv_until(
      std::chrono::steady_clock::time_point deadline) {
    return take(deadline);
  }

 private:
  friend std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel<T>();
  explicit ChannelReceiver(std::shared_ptr<channel_detail::State<T>> state)
      : state_(std::move(state)) {}

  // take: the next item of the batch taken last; when that is used up, the
  // next batch, taken under the lock in one go.
  std::expected<T, RecvError> take(std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (next_ == batch_.size()) {
      if (state_ == nullptr) return std::unexpected(RecvError::Closed);
      batch_.clear();
      // After a burst, give the room back rather than keep it for good.
      if (batch_.capacity() > kKeptBatch) std::vector<T>().swap(batch_);
      next_ = 0;
      std::optional<T> last;
      if (auto taken = state_->take_all(batch_, last, deadline); !taken) {
        return std::unexpected(taken.error());
      }
      if (last) return std::move(*last);
    }
    return std::move(batch_[next_++]);
  }

  void close() noexcept {
    if (state_ == nullptr) return;
    state_->close_receiver();
    state_.reset();
  }

  static constexpr std::size_t kKeptBatch = 1024;

  std::shared_ptr<channel_detail::State<T>> state_;
  // Items taken from the queue and not yet handed out, from next_ on; only
  // the receiver's thread touches them.
  std::vector<T> batch_;
  std::size_t next_ = 0;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel() {
  auto state = std::make_shared<channel_detail::State<T>>();
  return {ChannelSender<T>(state), ChannelReceiver<T>(std::move(state))};
}

}  // namespace qor
