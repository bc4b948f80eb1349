/*
 * Drives Channel<int> from real threads and checks when Send returns, what Receive yields and what
 * Close does to both. Tests on capacity 0 cover the hand-over, the withdrawal and many senders;
 * one on capacity 2 covers the full buffer. Each sender thread borrows the channel by reference,
 * so it is joined before the test returns.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, UnbufferedSendReturnsOnlyAfterTheHandOver) {
  Channel<int> channel(0);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(channel.Send(7));
    sent = true;
  });
  // The value waits in the channel until someone takes it; the sender with it.
  while (channel.size() == 0) std::this_thread::yield();
  EXPECT_FALSE(sent.load());
  // Receive sets received_ to this value's ticket, 1, which is what the sender waits for.
  EXPECT_EQ(channel.Receive(), 7);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(ChannelTest, UnbufferedSendForWithdrawsTheValueWhenNobodyTakesIt) {
  Channel<int> channel(0);
  EXPECT_FALSE(channel.SendFor(1, 1ms));
  EXPECT_EQ(channel.size(), 0u);
  // A later value is received alone.
  std::thread sender([&] { EXPECT_TRUE(channel.Send(2)); });
  // The withdrawn value used ticket 1, so received_ goes from 0 straight to 2.
  EXPECT_EQ(channel.Receive(), 2);
  sender.join();
}

TEST(ChannelTest, CloseReleasesAWaitingUnbufferedSender) {
  Channel<int> channel(0);
  std::thread sender([&] { EXPECT_FALSE(channel.Send(3)); });
  while (channel.size() == 0) std::this_thread::yield();
  // Closing only once the value is queued exercises the waiting sender, not the early refusal.
  channel.Close();
  sender.join();
  EXPECT_EQ(channel.Receive(), std::nullopt);
  EXPECT_FALSE(channel.Send(4));
}

TEST(ChannelTest, BufferedChannelHoldsItsCapacityThenWaits) {
  Channel<int> channel(2);
  EXPECT_TRUE(channel.Send(1));
  EXPECT_TRUE(channel.Send(2));
  EXPECT_FALSE(channel.SendFor(3, 1ms));
  EXPECT_EQ(channel.size(), 2u);
  channel.Close();
  // Values sent before the close are still delivered, in order.
  EXPECT_EQ(channel.Receive(), 1);
  EXPECT_EQ(channel.Receive(), 2);
  EXPECT_EQ(channel.Receive(), std::nullopt);
}

TEST(ChannelTest, ManySendersEachValueReceivedOnce) {
  Channel<int> channel(0);
  constexpr int kSenders = 4;
  constexpr int kEach = 250;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(channel.Send(s * kEach + i));
    });
  }
  std::vector<int> seen(kSenders * kEach, 0);
  // Nobody closes the channel, so Receive has a value to dereference; the largest is 3 * 250 + 249
  // = 999.
  for (int n = 0; n < kSenders * kEach; ++n) ++seen[*channel.Receive()];
  for (auto& t : senders) t.join();
  for (int count : seen) EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace base
