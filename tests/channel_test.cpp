#include "qor/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

#include "qor/io_error.hpp"

namespace qor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

static_assert(!std::is_copy_constructible_v<ChannelSender<int>>);
static_assert(!std::is_copy_constructible_v<ChannelReceiver<int>>);
static_assert(std::is_nothrow_move_constructible_v<ChannelSender<int>>);
static_assert(std::is_nothrow_move_constructible_v<ChannelReceiver<int>>);

// Long enough that the other thread is almost surely blocked by then; the
// tests are correct whatever the scheduling.
constexpr auto kLetOtherThreadBlock = 20ms;

// The pump's use: frames, then the failure that ended the reader, then gone.
TEST(Channel, KeepsOrderAndDrainsQueueAfterSenderIsGone) {
  auto [tx, rx] = make_channel<Result<int>>();
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(tx.send(i));
  ASSERT_TRUE(
      tx.send(std::unexpected(IoError(IoErrorKind::UnexpectedEof, std::string("end of stream")))));
  { auto gone = std::move(tx); }

  for (int i = 1; i <= 3; ++i) {
    auto item = i == 2 ? rx.recv_until(Clock::now() - 1s) : rx.recv();
    ASSERT_TRUE(item.has_value());
    ASSERT_TRUE(item->has_value());
    EXPECT_EQ(**item, i);
  }
  auto failure = rx.recv();
  ASSERT_TRUE(failure.has_value());
  ASSERT_FALSE(failure->has_value());
  EXPECT_EQ(failure->error().kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(failure->error().text(), "end of stream");

  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(rx.recv().error(), RecvError::Closed);
    EXPECT_EQ(rx.recv_until(Clock::now() - 1s).error(), RecvError::Closed);
    EXPECT_EQ(rx.recv_until(Clock::now() + 1h).error(), RecvError::Closed);
  }
}

// The receiver takes what is queued in batches: items sent while it is part
// of the way through one, the last item of finish(), and a move of the
// receiver in the middle of a batch keep the order and lose nothing.
TEST(Channel, BatchesKeepOrderAcrossSendsMovesAndTheLastItem) {
  auto [tx, rx] = make_channel<int>();
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  ASSERT_TRUE(tx.send(3));
  EXPECT_EQ(rx.recv().value(), 1);  // takes 1..3 as one batch
  ASSERT_TRUE(tx.send(4));
  EXPECT_EQ(rx.recv().value(), 2);
  ChannelReceiver<int> moved = std::move(rx);
  EXPECT_EQ(rx.recv().error(), RecvError::Closed);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.recv().value(), 3);
  ASSERT_TRUE(tx.send(5));
  EXPECT_TRUE(tx.finish(6));
  for (const int want : {4, 5, 6}) EXPECT_EQ(moved.recv_until(Clock::now()).value(), want);
  EXPECT_EQ(moved.recv().error(), RecvError::Closed);
}

TEST(Channel, ReceiverGoneReleasesQueueAndRefusesSends) {
  auto token = std::make_shared<int>(5);
  auto [tx, rx] = make_channel<std::shared_ptr<int>>();
  ASSERT_TRUE(tx.send(token));
  ASSERT_TRUE(tx.send(token));
  EXPECT_EQ(token.use_count(), 3);
  { auto gone = std::move(rx); }
  EXPECT_EQ(token.use_count(), 1);  // the queued copies are freed
  EXPECT_FALSE(tx.send(token));
  EXPECT_EQ(token.use_count(), 1);  // and so is the refused one
}

TEST(Channel, RecvUntilPastDeadline) {
  auto [tx, rx] = make_channel<int>();
  const auto past = Clock::now() - 1s;
  ASSERT_TRUE(tx.send(1));
  EXPECT_EQ(rx.recv_until(past), 1);
  EXPECT_EQ(rx.recv_until(past).error(), RecvError::Timeout);
  // A timeout leaves the channel usable.
  ASSERT_TRUE(tx.send(2));
  EXPECT_EQ(rx.recv_until(past), 2);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.recv_until(past).error(), RecvError::Closed);
}

TEST(Channel, RecvUntilDoesNotTimeOutBeforeDeadline) {
  auto [tx, rx] = make_channel<int>();
  const auto deadline = Clock::now() + 50ms;
  EXPECT_EQ(rx.recv_until(deadline).error(), RecvError::Timeout);
  EXPECT_GE(Clock::now(), deadline);
}

TEST(Channel, MovedFromEndsActAsIfPeerWereGone) {
  auto [tx, rx] = make_channel<int>();
  auto tx2 = std::move(tx);
  auto rx2 = std::move(rx);
  EXPECT_FALSE(tx.send(1));  // NOLINT(bugprone-use-after-move): that is the point
  EXPECT_EQ(rx.recv().error(), RecvError::Closed);
  ASSERT_TRUE(tx2.send(2));
  EXPECT_EQ(rx2.recv(), 2);
}

TEST(Channel, BlockedRecvWakesWhenOtherThreadSends) {
  auto [tx, rx] = make_channel<int>();
  std::thread sender([&tx = tx] {
    std::this_thread::sleep_for(kLetOtherThreadBlock);
    EXPECT_TRUE(tx.send(7));
    std::this_thread::sleep_for(kLetOtherThreadBlock);
    EXPECT_TRUE(tx.send(8));
  });
  EXPECT_EQ(rx.recv(), 7);
  EXPECT_EQ(rx.recv_until(Clock::now() + 1h), 8);
  sender.join();
}

TEST(Channel, BlockedRecvWakesWhenSenderIsDestroyed) {
  auto [tx, rx] = make_channel<int>();
  std::thread owner([gone = std::move(tx)]() mutable {
    std::this_thread::sleep_for(kLetOtherThreadBlock);
    auto dropped = std::move(gone);
  });
  EXPECT_EQ(rx.recv().error(), RecvError::Closed);
  owner.join();

  auto [tx2, rx2] = make_channel<int>();
  std::thread owner2([gone = std::move(tx2)]() mutable {
    std::this_thread::sleep_for(kLetOtherThreadBlock);
    auto dropped = std::move(gone);
  });
  EXPECT_EQ(rx2.recv_until(Clock::now() + 1h).error(), RecvError::Closed);
  owner2.join();
}

// A producer that runs ahead of the consumer and ends before it is drained.
TEST(Channel, CarriesManyItemsInOrderAcrossThreads) {
  constexpr int kCount = 20000;
  auto [tx, rx] = make_channel<std::unique_ptr<int>>();
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(tx.send(std::make_unique<int>(i)));
  });
  int next = 0;
  for (;;) {
    auto item = next % 2 == 0 ? rx.recv() : rx.recv_until(Clock::now() + 1h);
    if (!item) {
      EXPECT_EQ(item.error(), RecvError::Closed);
      break;
    }
    if (**item != next) {
      ADD_FAILURE() << "got " << **item << " want " << next;
      break;
    }
    ++next;
  }
  EXPECT_EQ(next, kCount);
  producer.join();
}

}  // namespace
}  // namespace qor
