// Handing values from blocking threads to a coroutine: order, waiting when full, early leaving.
#include "downloader/handoff_queue.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <numeric>
#include <thread>

namespace norvel::downloader {
namespace {

using Queue = HandoffQueue<int>;

boost::asio::awaitable<void> drain(Queue::Receiver& rx, std::vector<int>& out) {
  while (auto v = co_await rx.receive()) out.push_back(*v);
}

TEST(HandoffQueue, EveryValueArrivesInOrderThroughASmallQueue) {
  boost::asio::io_context io;
  auto queue = Queue::make(io.get_executor(), 2);
  Queue::Sender second_share = queue.first;
  // Both shares must move into the threads: one left in the test would keep the queue open and
  // io.run waiting.
  std::thread producer([tx = std::move(queue.first)] {
    for (int i = 0; i < 200; ++i) tx.send(i);
  });
  // The queue stays open while any share is alive.
  std::thread late([tx = std::move(second_share)] { tx.send(200); });
  std::vector<int> got;
  boost::asio::co_spawn(io, drain(queue.second, got), boost::asio::detached);
  io.run();
  producer.join();
  late.join();
  ASSERT_EQ(got.size(), 201u);
  std::vector<int> first(got.begin(), got.end());
  // The other thread's 200 may land anywhere between the producer's values, so it is taken out
  // before comparing with 0 to 199.
  first.erase(std::find(first.begin(), first.end(), 200));
  std::vector<int> expected(200);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(first, expected);
}

TEST(HandoffQueue, ALeavingReceiverReleasesAWaitingSender) {
  boost::asio::io_context io;
  auto queue = Queue::make(io.get_executor(), 1);
  Queue::Sender tx = queue.first;
  ASSERT_TRUE(tx.send(1));
  auto blocked = std::async(std::launch::async, [tx] { return tx.send(2); });
  // The value 1 fills the only slot, so the second send must still be waiting after 50 ms.
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  { Queue::Receiver gone = std::move(queue.second); }
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE(tx.send(3));
  EXPECT_TRUE(tx.receiver_gone());
}

}  // namespace
}  // namespace norvel::downloader
