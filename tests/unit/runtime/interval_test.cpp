#include "runtime/interval.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "runtime/fake_clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using norvel::runtime::Clock;
using norvel::runtime::FakeClock;
using norvel::runtime::Interval;
using norvel::runtime::Runtime;

namespace {

struct Ticks {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Clock::SteadyTime> due;

  bool wait_count(std::size_t n) {
    std::unique_lock l(m);
    return cv.wait_for(l, 10s, [&] { return due.size() >= n; });
  }
  std::vector<Clock::Duration> offsets(Clock::SteadyTime start) {
    std::lock_guard l(m);
    std::vector<Clock::Duration> out;
    for (auto t : due) out.push_back(t - start);
    return out;
  }
};

asio::awaitable<void> record_ticks(Interval& interval, Ticks& ticks) {
  for (;;) {
    auto due = co_await interval.tick();
    std::lock_guard l(ticks.m);
    ticks.due.push_back(due);
    ticks.cv.notify_all();
  }
}

TEST(Interval, OverdueTicksFireBackToBack) {
  Runtime::Options o;
  o.worker_threads = 2;
  FakeClock clock;  // outlives the runtime, whose tasks may still sleep on it
  Runtime rt(o);
  auto start = clock.steady_now();
  Interval interval(clock, 4s);
  Ticks ticks;
  auto task = norvel::runtime::spawn(rt, "ticker", record_ticks(interval, ticks));

  // The first tick is due at once; the loop then sleeps until the second.
  ASSERT_TRUE(ticks.wait_count(1));
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  clock.advance(4s);
  ASSERT_TRUE(ticks.wait_count(2));

  // A stall of three and a half periods: the three missed ticks come at once, each keeping its
  // own due time, and the next one stays on the original grid.
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  clock.advance(14s);
  ASSERT_TRUE(ticks.wait_count(5));
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  EXPECT_EQ(ticks.offsets(start), (std::vector<Clock::Duration>{0s, 4s, 8s, 12s, 16s}));

  clock.advance(2s);  // 20 s: exactly the next grid point
  ASSERT_TRUE(ticks.wait_count(6));
  EXPECT_EQ(ticks.offsets(start).back(), Clock::Duration(20s));
  task.abort();
  EXPECT_TRUE(task.wait().error().aborted());
}

TEST(Interval, ResetMovesTheGridToNow) {
  Runtime::Options o;
  o.worker_threads = 2;
  FakeClock clock;  // outlives the runtime, whose tasks may still sleep on it
  Runtime rt(o);
  auto start = clock.steady_now();
  Interval interval(clock, start + 10s, 5s);
  clock.advance(27s);
  interval.reset();  // next due at 32 s, not at the overdue 10 s
  Ticks ticks;
  auto task = norvel::runtime::spawn(rt, "ticker", record_ticks(interval, ticks));
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  clock.advance(5s);
  ASSERT_TRUE(ticks.wait_count(1));
  EXPECT_EQ(ticks.offsets(start), (std::vector<Clock::Duration>{32s}));
  task.abort();
  (void)task.wait();
}

}  // namespace
