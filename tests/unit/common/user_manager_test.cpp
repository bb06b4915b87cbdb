/*
 * Exercises the signed-in user store, which is shared by the whole process and reached through
 * free functions. Changes and record reads are coroutines run on a Runtime, while
 * current_identity, current_token and current_user_id answer directly on the calling thread. The
 * tests check that both routes agree, also while several tasks switch users at once.
 */
#include "common/state.hpp"
#include "common/user_manager.hpp"

#include "runtime/block_on.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace norvel::common {
namespace {

using runtime::block_on;

UserInfo user(std::string id, std::optional<std::string> token) {
  return {std::move(id), "名字", std::move(token), std::nullopt, "secret"};
}

TEST(UserStore, SignInReplaceAndSignOut) {
  runtime::Runtime rt;
  // The store outlives a single test, so start from a known signed-out state.
  block_on(rt, clear_user_record());
  EXPECT_FALSE(block_on(rt, get_current_user_record()));
  EXPECT_FALSE(block_on(rt, is_logged_in()));
  EXPECT_EQ(current_identity(), SignedInIdentity{});

  block_on(rt, set_user_record(user("u1", std::nullopt)));
  // Being signed in depends on the user record, not on having a token.
  EXPECT_TRUE(block_on(rt, is_logged_in()));
  EXPECT_FALSE(block_on(rt, get_current_token()));
  EXPECT_FALSE(current_token());
  EXPECT_EQ(current_user_id(), "u1");
  auto record = block_on(rt, get_current_user_record());
  ASSERT_TRUE(record);
  EXPECT_EQ(to_compact_text(OrderedJson(*record)),
            R"({"user_id":"u1","username":"名字","token":null,"email":null,"nats_secret":"secret"})");

  block_on(rt, set_user_record(user("u2", "")));  // an empty token is a token
  EXPECT_EQ(block_on(rt, get_current_token()), "");
  EXPECT_EQ(current_identity(), (SignedInIdentity{"u2", ""}));
  EXPECT_EQ(block_on(rt, get_current_user_record())->user_id, "u2");

  block_on(rt, clear_user_record());
  EXPECT_FALSE(block_on(rt, get_current_user_record()));
  EXPECT_EQ(current_identity(), SignedInIdentity{});
}

// Users switch back and forth from several tasks while other threads read: every snapshot pairs
// a user's id with that user's own token, nobody ever looks signed out, and once the switches
// end the snapshot and the record name the same user.
TEST(UserStore, SignInSwitchesKeepIdAndTokenTogether) {
  runtime::Runtime::Options options;
  options.worker_threads = 4;
  runtime::Runtime rt(options);
  // A user must be present before the readers start, since they count a snapshot without an id as
  // a failure.
  block_on(rt, set_user_record(user("A", "token-A")));

  std::atomic<bool> done{false};
  std::atomic<int> bad_pairs{0};
  std::atomic<int> signed_out{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto const id = current_identity();
        // The token is derived from the id, so a snapshot that mixes two users shows up, for
        // example id B with token-A. A missing token counts as a bad pair too.
        if (!id.user_id) ++signed_out;
        else if (id.token != "token-" + *id.user_id) ++bad_pairs;
        ++reads;
      }
    });
  }

  auto switcher = [](std::string id) -> boost::asio::awaitable<void> {
    for (int i = 0; i < 2000; ++i) {
      // Named first: g++ 12 mishandles a temporary built by ?: inside a co_await argument.
      std::string const who = i % 2 ? id : id + "2";
      UserInfo next = user(who, "token-" + who);
      co_await set_user_record(std::move(next));
      // Another task may have switched the user since the line above, so only the pairing is
      // checked, not that the record is still ours.
      auto record = co_await get_current_user_record();
      if (!record || record->token != "token-" + record->user_id) throw std::runtime_error("inconsistent record");
    }
  };
  std::vector<runtime::TaskHandle<void>> writers;
  for (std::string id : {"A", "B", "C"}) writers.push_back(runtime::spawn(rt, "switch-" + id, switcher(id)));
  // A throw in a switcher ends its task without a value and fails here. The readers are stopped
  // only after the last writer, so they overlap with the whole run.
  for (auto& w : writers) EXPECT_TRUE(w.wait().has_value());
  done = true;
  for (auto& t : readers) t.join();

  // Without a single read the two zero counts below would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bad_pairs.load(), 0);
  EXPECT_EQ(signed_out.load(), 0);
  auto record = block_on(rt, get_current_user_record());
  ASSERT_TRUE(record);
  // Which task wrote last is open, so compare the two views with each other and not with a fixed
  // user.
  EXPECT_EQ(current_identity(), (SignedInIdentity{record->user_id, record->token}));
  block_on(rt, clear_user_record());
}

TEST(AppStateValue, StartsWithNoUser) {
  AppState state = new_app_state();
  ASSERT_TRUE(state.user_store);
  auto holder = state.user_store;
  auto current = holder->value.current_user;
  ASSERT_TRUE(current);
  // The inner holder exists from the start, and "no user" is an empty value inside it, not a null
  // holder.
  EXPECT_FALSE(current->value.has_value());
}

}  // namespace
}  // namespace norvel::common
