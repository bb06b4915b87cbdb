/*
 * Checks that the coroutine lock serves waiters in arrival order, lets one holder in at a time,
 * and survives waits that are aborted or timed out. Coroutines on a two-thread runtime take the
 * lock and note their ids in a shared Journal, while the test thread usually holds the lock first
 * and watches waiters() to know who is parked. Tests that depend on order must see each waiter
 * queued before they spawn the next or release the lock.
 */
#include "runtime/async_mutex.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "runtime/fake_clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "unit/runtime/wait_until.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using norvel::runtime::AsyncMutex;
using norvel::runtime::Runtime;
using norvel::runtime::TaskHandle;
using norvel::test::wait_until;

namespace {

// Guarded by its own std::mutex, not by the lock under test, so the counts stay sound even if that
// lock let two coroutines in at once.
struct Journal {
  std::mutex m;
  std::vector<int> order;
  int inside = 0;
  int most_inside = 0;
};

asio::awaitable<void> take_turn(AsyncMutex& mutex, Journal& j, int id) {
  auto guard = co_await mutex.lock();
  {
    // The inner scope ends before the co_await below: a std::mutex must be unlocked by the thread
    // that locked it, and the coroutine may resume on another one.
    std::lock_guard l(j.m);
    j.order.push_back(id);
    j.most_inside = std::max(j.most_inside, ++j.inside);
  }
  // Give another thread the chance to barge in while the lock is held.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  std::lock_guard l(j.m);
  // Locals go in reverse order, so the count drops before guard gives up the lock; the next holder
  // cannot see this one still counted.
  --j.inside;
}

Runtime::Options two_threads() {
  Runtime::Options o;
  o.worker_threads = 2;
  return o;
}

// Spawns the waiters one at a time, each parked before the next arrives, so arrival order is known.
std::vector<TaskHandle<void>> park_waiters(Runtime& rt, AsyncMutex& mutex, Journal& j, int n) {
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < n; ++i) {
    tasks.push_back(norvel::runtime::spawn(rt, "waiter", take_turn(mutex, j, i)));
    EXPECT_TRUE(wait_until([&] { return mutex.waiters() == static_cast<std::size_t>(i + 1); }));
  }
  return tasks;
}

// Holds the lock until the test moves the clock, so the test sees every hand-over.
asio::awaitable<void> hold_turn(AsyncMutex& mutex, norvel::runtime::FakeClock& clock, Journal& j,
                                int id) {
  auto guard = co_await mutex.lock();
  {
    std::lock_guard l(j.m);
    j.order.push_back(id);
  }
  // The guard lives in the coroutine frame, so the lock stays held through the sleep and goes only
  // once the clock has moved.
  co_await clock.sleep_for(1s);
}

TEST(AsyncMutex, ServesWaitersInArrivalOrderWithoutOvertaking) {
  Runtime rt(two_threads());
  AsyncMutex mutex;
  norvel::runtime::FakeClock clock;
  Journal j;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder.has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());

  constexpr int kWaiters = 8;
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < kWaiters; ++i) {
    tasks.push_back(norvel::runtime::spawn(rt, "waiter", hold_turn(mutex, clock, j, i)));
    ASSERT_TRUE(wait_until([&] { return mutex.waiters() == static_cast<std::size_t>(i + 1); }));
  }
  holder->unlock();
  for (int i = 0; i < kWaiters; ++i) {
    // Each hand-over goes straight to the next waiter: a newcomer never finds the lock free.
    EXPECT_FALSE(mutex.try_lock().has_value());
    // A sleeper means that waiter i now owns the lock, so the clock cannot be advanced before its
    // sleep has begun.
    ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
    EXPECT_FALSE(mutex.try_lock().has_value());
    clock.advance(1s);
    EXPECT_TRUE(tasks[i].wait().has_value());
  }
  EXPECT_EQ(j.order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(mutex.try_lock().has_value()) << "free again once everyone is done";
}

TEST(AsyncMutex, ExcludesUnderContention) {
  Runtime rt(two_threads());
  AsyncMutex mutex;
  Journal j;
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < 200; ++i)
    tasks.push_back(norvel::runtime::spawn(rt, "contender", take_turn(mutex, j, i)));
  for (auto& t : tasks) EXPECT_TRUE(t.wait().has_value());
  // All 200 ids arrived, so no waiter was lost; their order is not checked, because here nothing
  // fixes who queues first.
  EXPECT_EQ(j.order.size(), 200u);
  EXPECT_EQ(j.most_inside, 1);
}

TEST(AsyncMutex, AbortWhileWaitingLeavesTheQueue) {
  Runtime rt(two_threads());
  AsyncMutex mutex;
  Journal j;
  auto holder = mutex.try_lock();
  auto tasks = park_waiters(rt, mutex, j, 4);

  tasks[0].abort();  // the head of the queue
  tasks[2].abort();  // one in the middle
  // An abort takes effect on the runtime's threads, so the count is polled until it falls from 4
  // to 2.
  ASSERT_TRUE(wait_until([&] { return mutex.waiters() == 2; }));
  for (int i : {0, 2}) {
    auto r = tasks[i].wait();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().aborted());
  }

  holder->unlock();
  for (int i : {1, 3}) EXPECT_TRUE(tasks[i].wait().has_value());
  EXPECT_EQ(j.order, (std::vector<int>{1, 3}));
  EXPECT_TRUE(mutex.try_lock().has_value());
}

// True when the lock came first.
asio::awaitable<bool> lock_within(AsyncMutex& mutex, norvel::runtime::Clock& clock,
                                  norvel::runtime::Clock::Duration limit) {
  using namespace asio::experimental::awaitable_operators;
  // The operator cancels the side that loses, and index 0 stands for the lock. A guard won here
  // stays in outcome and ends with the coroutine, so the caller learns who came first but does not
  // own the lock.
  auto outcome = co_await (mutex.lock() || clock.sleep_for(limit));
  co_return outcome.index() == 0;
}

TEST(AsyncMutex, TimeLimitOnLockGivesUpCleanly) {
  Runtime rt(two_threads());
  AsyncMutex mutex;
  norvel::runtime::FakeClock clock;
  auto holder = mutex.try_lock();

  auto attempt = norvel::runtime::spawn(rt, "limited", lock_within(mutex, clock, 10s));
  // Both sides must be waiting before the clock moves: a sleep begun after the advance would count
  // its 10 s from the later time and never end.
  ASSERT_TRUE(wait_until([&] { return mutex.waiters() == 1 && clock.sleepers() == 1; }));
  clock.advance(10s);
  auto got = attempt.wait();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
  EXPECT_EQ(mutex.waiters(), 0u);

  // The abandoned wait must not have swallowed the lock.
  holder->unlock();
  EXPECT_TRUE(mutex.try_lock().has_value());
}

}  // namespace
