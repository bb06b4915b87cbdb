/*
 * Checks how blocking work and coroutines share a runtime: jobs run on a separate pool, block_on
 * lets a non-worker thread wait for a coroutine, and a watchdog ends a shutdown that hangs. Jobs
 * are held on condition variables, so the tests can count what runs at once before letting go. The
 * last test joins the parts: pool jobs block on coroutines while a ticker measures whether the
 * worker threads still serve timers on time.
 */
#include "runtime/block_on.hpp"

#include <gtest/gtest.h>

#include <gmock/gmock.h>
#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <stdexcept>

#include "platform/thread_name.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/clock.hpp"
#include "runtime/end_watchdog.hpp"
#include "runtime/interval.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/log_capture.hpp"
#include "unit/runtime/wait_until.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using norvel::runtime::Runtime;
using norvel::runtime::spawn;
using norvel::test::wait_until;

namespace {

Runtime::Options workers(std::size_t n) {
  Runtime::Options o;
  o.worker_threads = n;
  return o;
}

struct Where {
  bool worker;
  Runtime* runtime;
  std::string name;
};

// Reports on the calling thread, so it has to be called inside the job whose thread is in
// question.
Where where_am_i() {
  return {Runtime::on_worker_thread(), Runtime::current(), norvel::platform::current_thread_name()};
}

asio::awaitable<Where> where_job_runs(Runtime& rt) {
  co_return co_await rt.blocking().run([] { return where_am_i(); });
}

asio::awaitable<std::string> job_error(Runtime& rt) {
  try {
    // The exception is thrown on a pool thread but comes out of this co_await, where an ordinary
    // catch can take it.
    co_await rt.blocking().run([] { throw std::runtime_error("walk failed"); });
  } catch (std::runtime_error const& e) {
    co_return e.what();
  }
  co_return "no exception";
}

TEST(BlockingPool, RunsJobsOffTheRuntimeThreads) {
  Runtime rt(workers(2));
  auto w = spawn(rt, "where", where_job_runs(rt)).wait();
  ASSERT_TRUE(w.has_value());
  EXPECT_FALSE(w->worker);
  // A pool thread is no worker yet still knows its runtime, which the block_on form without a
  // runtime argument needs.
  EXPECT_EQ(w->runtime, &rt);
  EXPECT_EQ(w->name, "norvel-blocking");

  auto e = spawn(rt, "error", job_error(rt)).wait();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, "walk failed");
}

TEST(BlockingPool, GrowsOnDemandUpToItsLimitAndRetiresIdleThreads) {
  Runtime::Options o = workers(2);
  o.blocking.max_threads = 3;
  o.blocking.keep_alive = 50ms;
  Runtime rt(o);
  std::mutex m;
  std::condition_variable cv;
  int running = 0, most = 0;
  bool release = false;
  for (int i = 0; i < 5; ++i) {
    rt.blocking().post("hold", norvel::runtime::detail::UniqueJob([&] {
      std::unique_lock l(m);
      most = std::max(most, ++running);
      cv.notify_all();
      // Waiting gives up m, so further jobs can enter and be counted while this one keeps its pool
      // thread.
      cv.wait(l, [&] { return release; });
      --running;
      cv.notify_all();
    }));
  }
  {
    std::unique_lock l(m);
    // Five jobs against a limit of three: running stops at 3 and two stay queued. Once release is
    // set, those two pass straight through their wait.
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return running == 3; }));
    release = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return running == 0; }));
  }
  EXPECT_EQ(most, 3) << "queued jobs wait for a thread beyond the limit";
  // No job is left, so after 50 ms without work the threads should retire by themselves, down to
  // none.
  EXPECT_TRUE(wait_until([&] { return rt.blocking().live_threads() == 0; }));
}

TEST(BlockingPool, PostedJobFailureIsLogged) {
  norvel::test::LogCapture log;
  Runtime rt(workers(2));
  rt.blocking().post("purge", norvel::runtime::detail::UniqueJob([] {
    throw std::runtime_error("permission denied");
  }));
  EXPECT_TRUE(wait_until([&] {
    return log.contains("[Runtime] blocking job purge failed: permission denied");
  }));
}

// A job that holds its thread until released, and says when it has started.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  bool open = false;
  void hold() {
    std::unique_lock l(m);
    ++started;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  }
  // Gives false if fewer than n jobs have started within 10 s; the predicate also covers jobs that
  // started before the call.
  bool wait_started(int n) {
    std::unique_lock l(m);
    return cv.wait_for(l, 10s, [&] { return started >= n; });
  }
  void release() {
    std::lock_guard l(m);
    open = true;
    cv.notify_all();
  }
};

asio::awaitable<void> held_run(Runtime& rt, Gate& gate) {
  // The lambda's type name carries the name of this function, which NamesTheJobsItIsRunning looks
  // for; renaming held_run means changing that test too.
  co_await rt.blocking().run([&gate] { gate.hold(); });
}

TEST(BlockingPool, NamesTheJobsItIsRunning) {
  Runtime rt(workers(2));
  Gate gate;
  rt.blocking().post("walk_tree", norvel::runtime::detail::UniqueJob([&] { gate.hold(); }));
  auto task = spawn(rt, "held", held_run(rt, gate));
  // Both jobs must be inside the gate before the lists are read, or one could still be missing.
  ASSERT_TRUE(gate.wait_started(2));
  // A posted job goes by its name, a run() job by the type of what it runs, which names the
  // function it was written in.
  EXPECT_THAT(rt.blocking().running_jobs(),
              ::testing::UnorderedElementsAre("walk_tree", ::testing::HasSubstr("held_run")));
  EXPECT_THAT(rt.unfinished_tasks(), ::testing::ElementsAre("held"));
  gate.release();
  ASSERT_TRUE(task.wait().has_value());
  // The posted job has no handle to wait on, so the list is polled until it is empty.
  EXPECT_TRUE(wait_until([&] { return rt.blocking().running_jobs().empty(); }));
  EXPECT_TRUE(rt.unfinished_tasks().empty());
}

// The runtime's end waits for a blocking job that never returns; the watchdog ends the process.
[[noreturn]] void stuck_end() {
  // A death test matches its pattern against the child's stderr, so the log has to be sent there.
  spdlog::set_default_logger(
      std::make_shared<spdlog::logger>("stderr", std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cerr)));
  auto* rt = new Runtime(workers(1));  // its end never finishes, so it is never destroyed
  auto* gate = new Gate;
  rt->blocking().post("never_returns", norvel::runtime::detail::UniqueJob([gate] { gate->hold(); }));
  // The job must be running before shutdown begins, so that there is something to wait for and a
  // name to report.
  gate->wait_started(1);
  norvel::runtime::EndWatchdog watchdog(*rt, 300ms, 7);
  rt->shutdown();
  // Exit code 0 differs from the expected 7, so an end that did finish would fail the test.
  std::exit(0);  // not reached while the job holds
}

TEST(EndWatchdogDeathTest, EndsAnEndThatDoesNotFinishAndSaysWhatWasStillRunning) {
  // This style runs the test binary afresh for the child instead of carrying on from a bare fork,
  // which matters when threads are involved.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(stuck_end(), ::testing::ExitedWithCode(7),
              "the program's end did not finish within 300 ms; unfinished tasks: \\[\\]; running blocking jobs: "
              "\\[never_returns\\]");
}

// Not derived from std::exception, so it reaches the caller's catch only if block_on passes on the
// exception object itself, not just a message.
struct Boom {
  int code;
};

asio::awaitable<int> sleep_then(norvel::runtime::Clock& clock, std::chrono::milliseconds d, int v) {
  co_await clock.sleep_for(d);
  co_return v;
}

asio::awaitable<void> throw_boom() {
  throw Boom{7};
  // Never reached, but it makes the function a coroutine; without it the throw would happen at the
  // call, before block_on had started.
  co_return;
}

TEST(BlockOn, ReturnsTheValueAndPassesFaultsThroughUnchanged) {
  Runtime rt(workers(2));
  auto& clock = norvel::runtime::system_clock();
  EXPECT_EQ(norvel::runtime::block_on(rt, sleep_then(clock, 1ms, 5)), 5);
  try {
    norvel::runtime::block_on(rt, throw_boom());
    ADD_FAILURE() << "no exception";
  } catch (Boom const& b) {
    EXPECT_EQ(b.code, 7);
  }
  // Without a runtime of its own the calling thread cannot use the implicit form.
  EXPECT_THROW(norvel::runtime::block_on(sleep_then(clock, 1ms, 1)), std::logic_error);
}

asio::awaitable<bool> block_on_from_worker(Runtime& rt) {
  try {
    norvel::runtime::block_on(rt, sleep_then(norvel::runtime::system_clock(), 1ms, 1));
  } catch (std::logic_error const&) {
    co_return true;
  }
  co_return false;
}

TEST(BlockOn, IsRefusedOnAWorkerThread) {
  Runtime rt(workers(2));
  auto r = spawn(rt, "refused", block_on_from_worker(rt)).wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
}

struct Flight {
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
};

// A tool call as the dispatch runs it: the synchronous body on the blocking pool, waiting for
// async work through the implicit block_on.
asio::awaitable<int> tool_call(Runtime& rt, Flight& f, int id, std::chrono::milliseconds hold) {
  co_return co_await rt.blocking().run([&f, id, hold] {
    int now = ++f.in_flight;
    // Raises the maximum without a lock. With now = 3 and seen = 2 it tries to store 3; if another
    // thread has stored 4 meanwhile, the failed exchange reloads seen as 4 and the loop ends.
    for (int seen = f.most; now > seen && !f.most.compare_exchange_weak(seen, now);) {
    }
    int v = norvel::runtime::block_on(sleep_then(norvel::runtime::system_clock(), hold, id));
    --f.in_flight;
    return v;
  });
}

struct Lateness {
  std::mutex m;
  std::chrono::steady_clock::duration worst{};
  int ticks = 0;
};

asio::awaitable<void> measure(norvel::runtime::Interval& interval, Lateness& l) {
  for (;;) {
    auto due = co_await interval.tick();
    // The tick returns the time it was due, so the difference is how long the coroutine waited for
    // a free worker beyond that.
    auto late = std::chrono::steady_clock::now() - due;
    std::lock_guard g(l.m);
    l.worst = std::max(l.worst, late);
    ++l.ticks;
  }
}

// Eight calls of 400 ms on two workers. If each call held a worker, they would need four rounds,
// 1600 ms, which is over the 1200 ms allowed, and ticks could come about 400 ms late against a
// limit of 150 ms. Side by side they take about 400 ms, room for some 20 ticks of 20 ms, of which
// 10 are required.
TEST(BlockOn, MoreBlockedToolCallsThanWorkersLeaveTimersOnTime) {
  constexpr int kCalls = 8;
  constexpr auto kHold = 400ms;
  Runtime rt(workers(2));
  norvel::runtime::Interval interval(norvel::runtime::system_clock(), 20ms);
  Lateness lateness;
  auto ticker = spawn(rt, "ticker", measure(interval, lateness));

  Flight flight;
  auto started = std::chrono::steady_clock::now();
  std::vector<norvel::runtime::TaskHandle<int>> calls;
  for (int i = 0; i < kCalls; ++i) calls.push_back(spawn(rt, "tool", tool_call(rt, flight, i, kHold)));
  for (int i = 0; i < kCalls; ++i) {
    auto r = calls[i].wait();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, i);
  }
  auto took = std::chrono::steady_clock::now() - started;
  // The ticker loops forever and refers to interval and lateness on this stack, so it is aborted
  // and waited for before the results are read.
  ticker.abort();
  (void)ticker.wait();

  EXPECT_EQ(flight.most.load(), kCalls) << "all calls were blocked at the same time";
  EXPECT_LT(took, kHold * 3) << "the calls waited side by side, not one after another";
  std::lock_guard g(lateness.m);
  EXPECT_GE(lateness.ticks, 10);
  EXPECT_LT(lateness.worst, 150ms) << "a runtime thread was held by a blocked call";
}

}  // namespace
