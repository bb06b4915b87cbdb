// The presence heartbeat and the one-shot renewal against a store of the test's own, on a fake clock.
#include "nats_client/presence.hpp"

#include "common/user_manager.hpp"
#include "runtime/block_on.hpp"
#include "runtime/fake_clock.hpp"
#include "runtime/task.hpp"
#include "support/log_capture.hpp"
#include "support/nats/wait.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace norvel::cloud {
namespace {

using namespace std::chrono_literals;
using test::nats::wait_until;

// Records every put; a put of a refused key fails at once, the first `passing_failures` puts
// fail with `passing_error`, and while `hang` is set a put waits on the clock for ever (until its
// task is cancelled).
class FakeStore {
 public:
  explicit FakeStore(runtime::Clock& clock) : clock_(clock) {}

  PresencePut put() {
    return [this](std::string key, std::string value) { return do_put(std::move(key), std::move(value)); };
  }
  std::vector<std::pair<std::string, std::string>> puts() const {
    std::lock_guard lock(mutex_);
    return puts_;
  }
  std::atomic<bool> hang{false};
  std::string refused_key;
  std::size_t passing_failures = 0;
  std::string passing_error;

 private:
  boost::asio::awaitable<Result<std::uint64_t>> do_put(std::string key, std::string value) {
    std::uint64_t revision = 0;
    {
      std::lock_guard lock(mutex_);
      puts_.emplace_back(key, value);
      revision = puts_.size();
    }
    if (hang) co_await clock_.sleep_for(24h * 365);
    if (key == refused_key) co_return fail(std::string("invalid key"));
    if (revision <= passing_failures) co_return fail(passing_error);
    co_return revision;
  }

  runtime::Clock& clock_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> puts_;
};

class PresenceTest : public ::testing::Test {
 protected:
  void SetUp() override { sign_in("u1"); }
  void TearDown() override { runtime::block_on(rt, common::clear_user_record()); }
  void sign_in(std::string user_id) {
    runtime::block_on(rt, common::set_user_record({std::move(user_id), {}, {}, {}, std::string("S1")}));
  }
  std::size_t count(test::LogCapture const& log, std::string const& needle) {
    std::size_t n = 0;
    for (auto const& l : log.lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

  runtime::Runtime rt;
  runtime::FakeClock clock;
  FakeStore store{clock};
  Timing timing;
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
};

TEST_F(PresenceTest, PutsAtOnceThenEveryIntervalUntilNobodyIsSignedIn) {
  test::LogCapture log;
  auto task = runtime::spawn(rt, "heartbeat", heartbeat_loop(running, store.put(), clock, timing));
  ASSERT_TRUE(wait_until(5s, [&] { return store.puts().size() == 1 && clock.sleepers() == 1; }));
  EXPECT_EQ(store.puts()[0], (std::pair<std::string, std::string>{"u1", R"({"user_id":"u1","timestamp":1735689600})"}));
  clock.advance(3999ms);
  EXPECT_EQ(store.puts().size(), 1u);
  clock.advance(1ms);
  ASSERT_TRUE(wait_until(5s, [&] { return store.puts().size() == 2 && clock.sleepers() == 1; }));
  EXPECT_EQ(store.puts()[1].second, R"({"user_id":"u1","timestamp":1735689604})");
  EXPECT_TRUE(log.contains("[NATS_DIAG] heartbeat.ok seq=2 key=u1 ts=1735689604 ttl=12s")) << log.joined();

  // A refused key is one error line per tick; the loop carries on counting.
  sign_in("bad.");
  store.refused_key = "bad.";
  clock.advance(4s);
  ASSERT_TRUE(wait_until(5s, [&] { return store.puts().size() == 3 && clock.sleepers() == 1; }));
  clock.advance(4s);
  ASSERT_TRUE(wait_until(5s, [&] { return count(log, "heartbeat.err") == 2 && clock.sleepers() == 1; }));
  EXPECT_TRUE(log.contains("[NATS_DIAG] heartbeat.err seq=3 key=bad., error=invalid key")) << log.joined();
  EXPECT_TRUE(log.contains("[NATS_DIAG] heartbeat.err seq=4 key=bad., error=invalid key")) << log.joined();

  runtime::block_on(rt, common::clear_user_record());
  clock.advance(4s);
  ASSERT_TRUE(task.wait());
  EXPECT_EQ(store.puts().size(), 4u);
  auto const lines = log.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "[NATS] 用户未登录, 停止心跳");
  EXPECT_EQ(lines.back(), "[NATS] 心跳循环退出");
}

// A bucket electing a leader answers "no responders" (or lets a put time out) for a moment; the
// heartbeat tries again every presence retry rather than leaving the entry a period older.
TEST_F(PresenceTest, APassingFailureIsTriedAgainUntilStoredOrTheNextTick) {
  struct Case {
    std::string error;
    std::size_t failures;
    std::size_t puts_before_next_tick;  // the first tick's put and its retries
    std::string line;                   // the outcome line, "" for none
  };
  std::vector<Case> const cases = {
      {"no responders", 3, 4, "[NATS_DIAG] heartbeat.retry_ok seq=1 key=u1 retries=3"},
      {"timed out", 1, 2, "[NATS_DIAG] heartbeat.retry_ok seq=1 key=u1 retries=1"},
      // Not a passing failure: no retry before the next tick.
      {"invalid key", 1, 1, ""},
      // Still failing: the retries stop short of the next tick (the last at 3.5 s).
      {"no responders", 1000, 15, ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.error + " x" + std::to_string(c.failures));
    runtime::FakeClock fresh;
    FakeStore one{fresh};
    one.passing_failures = c.failures;
    one.passing_error = c.error;
    auto alive = std::make_shared<std::atomic<bool>>(true);
    test::LogCapture log;
    auto task = runtime::spawn(rt, "heartbeat", heartbeat_loop(alive, one.put(), fresh, timing));
    ASSERT_TRUE(wait_until(5s, [&] { return one.puts().size() == 1 && fresh.sleepers() >= 1; }));
    // Step through the first period a retry at a time.
    for (auto elapsed = 0ms; elapsed < 3750ms; elapsed += 250ms) {
      auto const before = one.puts().size();
      fresh.advance(250ms);
      if (before < c.puts_before_next_tick) {
        ASSERT_TRUE(wait_until(5s, [&] { return one.puts().size() == before + 1 && fresh.sleepers() >= 1; }));
      }
    }
    ASSERT_TRUE(wait_until(5s, [&] { return fresh.sleepers() >= 1; }));
    EXPECT_EQ(one.puts().size(), c.puts_before_next_tick);
    // Each try carries the time it is made.
    if (c.puts_before_next_tick > 1) {
      EXPECT_EQ(one.puts()[1].second, R"({"user_id":"u1","timestamp":1735689600})");
    }
    if (!c.line.empty()) {
      EXPECT_TRUE(log.contains(c.line)) << log.joined();
    }
    EXPECT_EQ(count(log, "retry_ok"), c.line.empty() ? 0u : 1u);
    // The next tick comes on time, one put (and its retries) at a time.
    fresh.advance(250ms);
    ASSERT_TRUE(wait_until(5s, [&] { return one.puts().size() == c.puts_before_next_tick + 1; }));
    alive->store(false);
    fresh.advance(4s);
    fresh.advance(4s);
    ASSERT_TRUE(task.wait());
  }
}

TEST_F(PresenceTest, EndsWithoutAPutWhenNotRunningAtTheFirstTick) {
  running->store(false);
  test::LogCapture log;
  auto task = runtime::spawn(rt, "heartbeat", heartbeat_loop(running, store.put(), clock, timing));
  ASSERT_TRUE(task.wait());
  EXPECT_TRUE(store.puts().empty());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[NATS_DIAG] heartbeat.loop_started interval=4s ttl=12s",
                                                   "[NATS] 心跳循环退出"}));
}

TEST_F(PresenceTest, AnAbortDuringAPutEndsTheLoopSilently) {
  store.hang = true;
  test::LogCapture log;
  auto task = runtime::spawn(rt, "heartbeat", heartbeat_loop(running, store.put(), clock, timing));
  // The put has begun and waits for its acknowledgement.
  ASSERT_TRUE(wait_until(5s, [&] { return store.puts().size() == 1 && clock.sleepers() == 1; }));
  running->store(false);
  task.abort();
  auto const ended = task.wait();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().aborted());
  EXPECT_EQ(clock.sleepers(), 0u);
  // No ok, err or exit line of the loop's own (the runtime notes the abort).
  std::vector<std::string> own;
  for (auto const& l : log.lines())
    if (l.rfind("[NATS", 0) == 0) own.push_back(l);
  EXPECT_EQ(own, std::vector<std::string>{"[NATS_DIAG] heartbeat.loop_started interval=4s ttl=12s"});
}

TEST_F(PresenceTest, TheRenewalGivesUpAfterItsLimit) {
  struct Case {
    bool hang;
    std::string refused_key;
    std::string line;
  };
  std::vector<Case> const cases = {
      {false, "", "[NATS_DIAG] heartbeat.reconnect_put_ok key=u1"},
      {false, "u1", "[NATS_DIAG] heartbeat.reconnect_put_err key=u1, err=invalid key"},
      {true, "", "[NATS_DIAG] heartbeat.reconnect_put_timeout key=u1"},
  };
  for (auto const& c : cases) {
    FakeStore one{clock};
    one.hang = c.hang;
    one.refused_key = c.refused_key;
    test::LogCapture log;
    auto task = runtime::spawn(rt, "reput", put_presence_once(one.put(), clock, timing));
    if (c.hang) {
      // The put and the limit both sleep; the put never wakes.
      ASSERT_TRUE(clock.wait_for_sleepers(2, 5s));
      clock.advance(2999ms);
      EXPECT_FALSE(task.is_finished());
      clock.advance(1ms);
    }
    ASSERT_TRUE(task.wait());
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(one.puts().size(), 1u);
    EXPECT_EQ(clock.sleepers(), 0u) << "the abandoned put is cancelled";
  }
  // Nobody signed in: no put, no line.
  runtime::block_on(rt, common::clear_user_record());
  test::LogCapture log;
  auto task = runtime::spawn(rt, "reput", put_presence_once(store.put(), clock, timing));
  ASSERT_TRUE(task.wait());
  EXPECT_TRUE(store.puts().empty());
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace norvel::cloud
