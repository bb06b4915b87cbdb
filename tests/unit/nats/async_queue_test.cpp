// The queue between the reader and a subscription's consumer: wake-ups kept and lost as they
// should be, and where a consumer is resumed when an item is handed over at once.
#include "nats/detail/async_queue.hpp"

#include "support/nats/io_threads.hpp"
#include "support/nats/wait.hpp"

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>

namespace norvel::nats::detail {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::nats::IoThreads;
using test::nats::wait_until;

TEST(Notify, KeptWhileNobodyWaitsAndNotSwallowedByACancelledWait) {
  IoThreads io(2);
  Notify notify;
  notify.notify();
  notify.notify();  // one kept wake-up, not two
  io.run(notify.wait());
  auto second = io.spawn(notify.wait());
  EXPECT_FALSE(second.finished_within(50ms)) << "only one wake-up was kept";

  second.abort();
  EXPECT_THROW(second.get(), boost::system::system_error);
  // The aborted wait is gone: the next wake-up is kept for the next waiter.
  notify.notify_now();
  auto third = io.spawn(notify.wait());
  EXPECT_TRUE(third.finished_within(5s));
}

TEST(AsyncQueue, AnAbortedPopLosesNothingAndOrderHolds) {
  IoThreads io(2);
  AsyncQueue<int> q(3);
  auto waiting = io.spawn(q.pop());
  ASSERT_FALSE(waiting.finished_within(20ms));
  waiting.abort();
  EXPECT_THROW(waiting.get(), boost::system::system_error);
  EXPECT_EQ(q.push_now(1), AsyncQueue<int>::Push::ok);
  EXPECT_EQ(q.push(2), AsyncQueue<int>::Push::ok);
  EXPECT_EQ(q.push_now(3), AsyncQueue<int>::Push::ok);
  EXPECT_EQ(q.push(4), AsyncQueue<int>::Push::full);
  q.close();
  EXPECT_EQ(q.push(5), AsyncQueue<int>::Push::closed);
  for (int expected : {1, 2, 3}) EXPECT_EQ(io.run(q.pop()), expected);
  EXPECT_EQ(io.run(q.pop()), std::nullopt);
}

// A consumer waiting on the pusher's own strand has the item before push_now returns. One whose
// strand is busy on another thread is left to that strand: it runs once the busy handler ends,
// never beside it, and the pusher does not wait for it.
TEST(AsyncQueue, PushNowResumesAtOnceOnlyWhereTheConsumersStrandAllows) {
  IoThreads io(2);
  auto const pusher = io.make_strand();
  auto q = std::make_shared<AsyncQueue<std::string>>();
  struct Seen {
    std::atomic<bool> busy{false};  // the consumer's strand is running another handler
    std::atomic<bool> took{false};
  };
  auto pop_on = [&](IoThreads::Strand strand, std::shared_ptr<Seen> seen) {
    return io.spawn(strand, [](std::shared_ptr<AsyncQueue<std::string>> q,
                               std::shared_ptr<Seen> seen) -> asio::awaitable<std::string> {
      auto item = co_await q->pop();
      seen->took = true;
      if (seen->busy) co_return "resumed while its strand was busy";
      co_return item.value_or("");
    }(q, std::move(seen)));
  };
  // Pushes from a handler on `pusher`; the future is ready once push_now has returned, and
  // tells whether the consumer had taken the item by then.
  auto push_from_pusher = [&](std::string item, std::shared_ptr<Seen> seen) {
    auto returned = std::make_shared<std::promise<bool>>();
    auto future = returned->get_future();
    asio::post(pusher, [q, item = std::move(item), seen, returned] {
      q->push_now(item);
      returned->set_value(seen->took.load());
    });
    return future;
  };

  auto seen_same = std::make_shared<Seen>();
  auto same = pop_on(pusher, seen_same);
  ASSERT_FALSE(same.finished_within(20ms)) << "parked on its wait before the push";
  EXPECT_TRUE(push_from_pusher("hello", seen_same).get()) << "the consumer had the item when push_now returned";
  EXPECT_EQ(same.get(), "hello");

  auto const other = io.make_strand();
  auto seen_other = std::make_shared<Seen>();
  auto waiting = pop_on(other, seen_other);
  ASSERT_FALSE(waiting.finished_within(20ms));
  std::promise<void> release;
  asio::post(other, [seen_other, gate = release.get_future().share()] {
    seen_other->busy = true;
    gate.wait();
    seen_other->busy = false;
  });
  ASSERT_TRUE(wait_until(5s, [&] { return seen_other->busy.load(); }));
  auto pushed = push_from_pusher("later", seen_other);
  ASSERT_EQ(pushed.wait_for(5s), std::future_status::ready) << "push_now waited for a busy strand";
  EXPECT_FALSE(pushed.get());
  release.set_value();
  EXPECT_EQ(waiting.get(), "later");
}

}  // namespace
}  // namespace norvel::nats::detail
