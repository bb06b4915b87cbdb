// A request's reply slot: a reply that meets its waiting caller resumes it before the filler goes
// on, where the caller's executor allows it, and never on a thread outside the caller's loop; a
// reply may come before the wait; a slot answers once, and a closed or cancelled wait ends.
#include "mcp/detail/reply_slot.hpp"
#include "runtime/block_on.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace norvel::test {
namespace {

namespace asio = boost::asio;
using Slot = mcp::detail::ReplySlot<std::string>;

// What one wait on a slot yielded; the thread is filled in only by wait_on, and the cases that
// await the slot directly leave it a default id.
struct Received {
  boost::system::error_code ec;
  std::string value;
  std::thread::id thread;
};

// What a waiting caller got, read by others only once `arrived` says it is there.
struct Outcome {
  // Guards the plain field below: the waiter may run on another thread, so reading the result
  // before this is true would be a data race.
  std::atomic<bool> arrived{false};
  Received got;
};

// Both pointers are taken by value so that the coroutine's frame keeps the slot and the outcome
// alive, even if a detached wait outlives the body that spawned it.
asio::awaitable<void> wait_on(std::shared_ptr<Slot> slot, std::shared_ptr<Outcome> out) {
  auto [ec, value] = co_await slot->receive();
  // The thread id is taken after the co_await, so it names the thread that resumed the caller, not
  // the one that began the wait.
  out->got = Received{ec, std::move(value), std::this_thread::get_id()};
  // Stored last, with release order: whoever sees true through the acquire load in arrived() also
  // sees the complete result.
  out->arrived.store(true, std::memory_order_release);
}

bool arrived(Outcome const& out) { return out.arrived.load(std::memory_order_acquire); }

// Waits, without holding this thread, until `done` holds or a busy machine's while has passed.
template <class F>
asio::awaitable<void> until(F done) {
  // The timer runs on the awaiting coroutine's own executor, and each pause suspends, so other
  // work on that loop can proceed between checks.
  asio::steady_timer pause(co_await asio::this_coro::executor);
  // At most 10,000 pauses of at least 1 ms each, so roughly ten seconds or more. Running out is
  // not reported, which is why callers test the condition again afterwards.
  for (int i = 0; i < 10'000 && !done(); ++i) {
    pause.expires_after(std::chrono::milliseconds(1));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

TEST(ReplySlot, AReplyResumesItsWaitingCallerBeforeTheFillerGoesOnOrBehindTheQueueAsAsked) {
  runtime::Runtime rt;
  struct Case {
    Slot::Resume how;
    bool before_fill_returns;
  };
  for (auto const& c : {Case{Slot::Resume::here, true}, Case{Slot::Resume::queued, false}}) {
    SCOPED_TRACE(c.before_fill_returns ? "here" : "queued");
    auto const seen = runtime::block_on(rt, [&]() -> asio::awaitable<std::pair<bool, bool>> {
      auto slot = std::make_shared<Slot>();
      auto out = std::make_shared<Outcome>();
      // The caller on a strand of its own, as every task is.
      asio::co_spawn(rt.make_strand(), wait_on(slot, out), asio::detached);
      // The fill must meet a caller already waiting; filled sooner, the reply would take the early
      // path that OneAnswerWhateverComesFirst covers.
      co_await until([&] { return slot->waiting(); });
      EXPECT_TRUE(slot->waiting());
      EXPECT_TRUE(slot->fill("reply", c.how));
      // Nothing suspends between the fill and this read. With here the caller must already have
      // stored its result; with queued it must still be pending, and only the next wait lets it
      // arrive.
      bool const at_once = arrived(*out);
      co_await until([&] { return arrived(*out); });
      if (arrived(*out)) {
        EXPECT_EQ(out->got.value, "reply");
      }
      co_return std::pair{at_once, arrived(*out)};
    }());
    EXPECT_EQ(seen.first, c.before_fill_returns);
    EXPECT_TRUE(seen.second);
  }
}

TEST(ReplySlot, AFillFromOutsideTheLoopResumesTheCallerOnTheLoop) {
  runtime::Runtime rt;
  auto slot = std::make_shared<Slot>();
  auto out = std::make_shared<Outcome>();
  std::promise<void> done;
  // The handler drops the exception, so a throwing wait would also set the promise; the later
  // check of arrived() tells the two apart.
  asio::co_spawn(rt.make_strand(), wait_on(slot, out), [&](std::exception_ptr) { done.set_value(); });
  // This is the test's own thread, outside the loop, so it can sleep without holding up the
  // coroutine.
  for (int i = 0; i < 1000 && !slot->waiting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(slot->waiting());
  EXPECT_TRUE(slot->fill("reply", Slot::Resume::here));
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(arrived(*out));
  EXPECT_EQ(out->got.value, "reply");
  // Even when asked to resume here, a fill from a foreign thread must hand the caller over to its
  // loop.
  EXPECT_NE(out->got.thread, std::this_thread::get_id()) << "the caller ran on the filler's thread";
}

TEST(ReplySlot, OneAnswerWhateverComesFirst) {
  runtime::Runtime rt;
  struct Case {
    char const* what;
    // Runs to completion before receive() is called, so each case fixes the slot's state first:
    // after two fills, the first returns true, the second false, and the wait gets "first".
    void (*before_wait)(Slot&);
    boost::system::error_code ec;
    std::string value;
  };
  Case const cases[] = {
      {"filled before the wait", [](Slot& s) { EXPECT_TRUE(s.fill("early", Slot::Resume::here)); }, {}, "early"},
      {"filled twice",
       [](Slot& s) {
         EXPECT_TRUE(s.fill("first", Slot::Resume::queued));
         EXPECT_FALSE(s.fill("second", Slot::Resume::queued));
       },
       {},
       "first"},
      {"filled, then closed",
       [](Slot& s) {
         EXPECT_TRUE(s.fill("kept", Slot::Resume::queued));
         // Closing does not discard a reply already held: the wait still ends without an error and
         // with "kept".
         s.close();
       },
       {},
       "kept"},
      {"closed, then filled",
       [](Slot& s) {
         s.close();
         EXPECT_FALSE(s.fill("late", Slot::Resume::here));
       },
       asio::error::eof,
       ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    auto const got = runtime::block_on(rt, [&]() -> asio::awaitable<Received> {
      auto slot = std::make_shared<Slot>();
      c.before_wait(*slot);
      auto [ec, value] = co_await slot->receive();
      co_return Received{ec, std::move(value), {}};
    }());
    EXPECT_EQ(got.ec, c.ec);
    EXPECT_EQ(got.value, c.value);
  }

  // A caller waiting when the slot closes.
  auto const closed = runtime::block_on(rt, [&]() -> asio::awaitable<Received> {
    auto slot = std::make_shared<Slot>();
    auto out = std::make_shared<Outcome>();
    asio::co_spawn(rt.make_strand(), wait_on(slot, out), asio::detached);
    co_await until([&] { return slot->waiting(); });
    slot->close();
    // Refused as soon as close() returns, whether or not the waiting caller has run yet.
    EXPECT_FALSE(slot->fill("late", Slot::Resume::here));
    co_await until([&] { return arrived(*out); });
    // If the wait never ended, the default Received carries a success code, so the eof check below
    // fails rather than reading an unfinished result.
    co_return arrived(*out) ? out->got : Received{};
  }());
  EXPECT_EQ(closed.ec, asio::error::eof);
}

TEST(ReplySlot, ACancelledWaitEndsAndTheSlotTakesNoLaterReply) {
  runtime::Runtime rt;
  using namespace asio::experimental::awaitable_operators;
  auto const outcome = runtime::block_on(rt, [&]() -> asio::awaitable<std::pair<std::size_t, bool>> {
    auto slot = std::make_shared<Slot>();
    asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    // The first branch to finish cancels the other, and the operator resumes only once both have
    // ended. Nobody fills the slot, so the 20 ms timer wins, giving index 1, and the receive is
    // already over when the fill below is tried.
    auto const first = co_await (slot->receive() || limit.async_wait(asio::use_awaitable));
    bool const later = slot->fill("too late", Slot::Resume::here);
    co_return std::pair{first.index(), later};
  }());
  EXPECT_EQ(outcome.first, 1u) << "the limit ends the wait";
  EXPECT_FALSE(outcome.second);
}

}  // namespace
}  // namespace norvel::test
