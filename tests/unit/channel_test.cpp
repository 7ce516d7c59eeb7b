/*
 * Tests a one-slot handover between threads. Send blocks until the value is taken with TryTake,
 * which the receiver calls once ready_fd turns readable. If the Cancellation fires first, Send
 * returns false and takes its value back, so nothing is left to take.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/channel.h"

namespace {

TEST(Handover, SendCompletesWhenTaken) {
  support::Cancellation cancel;
  support::Handover<int> ch;
  auto sent = std::async(std::launch::async, [&] { return ch.Send(7, cancel); });
  const int fd = ch.ready_fd();
  // WaitReadable returning 0 is taken to mean the descriptor became readable before cancellation,
  // so TryTake is expected to find the value.
  ASSERT_EQ(support::WaitReadable(&fd, 1, cancel), 0);
  auto v = ch.TryTake();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 7);
  EXPECT_TRUE(sent.get());
}

TEST(Handover, SendEndsAtOnceWhenNobodyListens) {
  support::Cancellation cancel;
  support::Handover<int> ch;
  auto sent = std::async(std::launch::async, [&] { return ch.Send(7, cancel); });
  cancel.Cancel();
  // The five-second bound turns a Send that ignores cancellation into a failure rather than a hung
  // test.
  ASSERT_EQ(sent.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(sent.get());
  EXPECT_FALSE(ch.TryTake());  // the value was withdrawn
}

TEST(Handover, SendAfterCancelReturnsImmediately) {
  support::Cancellation cancel;
  cancel.Cancel();
  support::Handover<std::string> ch;
  EXPECT_FALSE(ch.Send("late", cancel));
}

}  // namespace
