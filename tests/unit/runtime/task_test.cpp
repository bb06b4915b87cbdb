#include "runtime/task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "runtime/fake_clock.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "unit/runtime/wait_until.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using norvel::runtime::FakeClock;
using norvel::runtime::JoinError;
using norvel::runtime::Runtime;
using norvel::runtime::spawn;
using norvel::test::wait_until;

namespace {

Runtime::Options two_worker_threads() {
  Runtime::Options o;
  o.worker_threads = 2;
  return o;
}

asio::awaitable<int> answer_after(FakeClock& clock, std::chrono::seconds d, int value) {
  co_await clock.sleep_for(d);
  co_return value;
}

asio::awaitable<void> fail_with(std::string text) {
  throw std::runtime_error(text);
  co_return;
}

asio::awaitable<int> join_and_add(norvel::runtime::TaskHandle<int> inner, int extra) {
  auto r = co_await inner.join();
  co_return r.value() + extra;
}

TEST(Task, GivesItsValueToJoinAndWait) {
  FakeClock clock;  // outlives the runtime, whose tasks may still sleep on it
  Runtime rt(two_worker_threads());
  auto inner = spawn(rt, "inner", answer_after(clock, 5s, 40));
  auto outer = spawn(rt, "outer", join_and_add(inner, 2));
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  EXPECT_FALSE(inner.is_finished());
  clock.advance(5s);
  auto r = outer.wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42);
  EXPECT_TRUE(inner.is_finished());
  auto again = inner.wait();
  ASSERT_FALSE(again.has_value()) << "the value was taken by the first join";
  EXPECT_FALSE(again.error().aborted());
}

// A wait for a task's end raced against a timer that fires as the task ends, whichever wins,
// leaves the task's value to the join after it.
TEST(Task, AWaitForTheEndThatLosesARaceLeavesTheValue) {
  using namespace boost::asio::experimental::awaitable_operators;
  Runtime rt(two_worker_threads());
  for (int i = 0; i < 1000; ++i) {
    auto task = spawn(rt, "quick", []() -> asio::awaitable<int> { co_return 7; }());
    auto race = spawn(rt, "race", [](norvel::runtime::TaskHandle<int> t) -> asio::awaitable<int> {
      (void)co_await (t.finished() || norvel::runtime::system_clock().sleep_for(0ms));
      auto joined = co_await t.join();
      co_return joined ? *joined : -1;
    }(task));
    auto r = race.wait();
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(*r, 7) << "round " << i;
  }
}

TEST(Task, AbortEndsTheTaskAtItsWait) {
  norvel::test::LogCapture log;
  FakeClock clock;  // outlives the runtime, whose tasks may still sleep on it
  Runtime rt(two_worker_threads());
  auto waiting = spawn(rt, "sleeper", answer_after(clock, 3600s, 1));
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  waiting.abort();
  auto r = waiting.wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().aborted());
  EXPECT_EQ(clock.sleepers(), 0u);

  // Aborted before it ever ran: it stops at its first wait.
  auto early = spawn(rt, "early", answer_after(clock, 1s, 1));
  early.abort();
  auto e = early.wait();
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().aborted());

  for (auto const& line : log.lines()) EXPECT_EQ(line.find("failed"), std::string::npos) << line;
}

TEST(Task, FailureIsLoggedEvenWhenDetached) {
  norvel::test::LogCapture log;
  Runtime rt(two_worker_threads());
  auto joined = spawn(rt, "reader", fail_with("disk on fire"));
  auto r = joined.wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().aborted());
  EXPECT_EQ(r.error().message, "disk on fire");
  EXPECT_TRUE(log.contains("[Runtime] task reader failed: disk on fire"));

  spawn(rt, "orphan", fail_with("nobody listens"));  // handle dropped at once
  EXPECT_TRUE(wait_until([&] { return log.contains("[Runtime] task orphan failed: nobody listens"); }));
}

TEST(Task, WaitIsRefusedOnAWorkerThread) {
  FakeClock clock;  // outlives the runtime, whose tasks may still sleep on it
  Runtime rt(two_worker_threads());
  auto other = spawn(rt, "other", answer_after(clock, 1s, 1));
  auto prober = spawn(rt, "prober", [](norvel::runtime::TaskHandle<int> h) -> asio::awaitable<bool> {
    try {
      (void)h.wait();
    } catch (std::logic_error const&) {
      co_return true;
    }
    co_return false;
  }(other));
  auto r = prober.wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  other.abort();
}

// The loop runs what a worker finds on that worker; the other workers must still take what
// reaches the loop from outside it (a spawn from another thread, a blocking job's result),
// or one long handler would hold up every tool call's reply behind it.
TEST(Task, WorkFromOutsideTheLoopRunsWhileAWorkerIsBusy) {
  Runtime rt(two_worker_threads());
  std::atomic<bool> busy{false};
  std::atomic<bool> released{false};
  auto hog = spawn(rt, "hog", [](std::atomic<bool>& busy, std::atomic<bool>& released) -> asio::awaitable<bool> {
    busy = true;
    auto const limit = std::chrono::steady_clock::now() + 20s;
    while (!released && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    co_return released.load();
  }(busy, released));
  ASSERT_TRUE(wait_until([&] { return busy.load(); }));
  auto releaser = spawn(rt, "releaser", [](Runtime& rt, std::atomic<bool>& released) -> asio::awaitable<void> {
    released = co_await rt.blocking().run([] { return true; });
  }(rt, released));
  auto r = hog.wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r) << "the blocking job's result waited for the busy worker";
  EXPECT_TRUE(releaser.wait().has_value());
}

TEST(Task, ShutdownAbortsLiveTasksAndRefusesNewOnes) {
  norvel::test::LogCapture log;
  auto rt = std::make_unique<Runtime>(two_worker_threads());
  FakeClock clock;
  auto live = spawn(*rt, "forever", answer_after(clock, 3600s, 1));
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  rt->shutdown();
  auto r = live.wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().aborted());

  auto late = spawn(*rt, "late", answer_after(clock, 1s, 1));
  auto l = late.wait();
  ASSERT_FALSE(l.has_value());
  EXPECT_TRUE(l.error().aborted());
  EXPECT_TRUE(log.contains("[Runtime] task late did not run to its end: the runtime is shut down"));
}

}  // namespace
