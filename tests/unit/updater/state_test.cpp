// The updater's records in their page form, the shared state's accessors and the update holder.
#include "updater/records.hpp"
#include "updater/state.hpp"
#include "updater/updater.hpp"

#include "common/json_writer.hpp"
#include "fixture.hpp"
#include "runtime/fake_clock.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace norvel::updater {
namespace {

using common::to_compact_text;
using namespace std::chrono_literals;

// Compares the exact text, so the order of the keys counts as well as their values. An unknown
// size is written as null instead of being left out, and the largest 64-bit count must come out in
// full digits, without rounding.
TEST(UpdaterRecords, CompactFormsNameTheVariantFirst) {
  UpdateCheckResult skippable{UpdateCheckResult::Kind::skippable, "1.0.6000", "1.0.5501", ""};
  UpdateCheckResult forced{UpdateCheckResult::Kind::forced, "2.0.0", "1.0.5501", "必须升级\n"};
  struct Case {
    common::OrderedJson json;
    char const* text;
  } const cases[] = {
      {to_json(UpdateCheckResult::none()), R"({"kind":"none"})"},
      {to_json(skippable), R"({"kind":"skippable","version":"1.0.6000","current_version":"1.0.5501","notes":""})"},
      {to_json(forced), R"({"kind":"forced","version":"2.0.0","current_version":"1.0.5501","notes":"必须升级\n"})"},
      {to_json(UpdaterStatus::idle()), R"({"kind":"idle"})"},
      {to_json(UpdaterStatus::downloading(0, std::nullopt)), R"({"kind":"downloading","downloaded":0,"total":null})"},
      {to_json(UpdaterStatus::downloading(10, 20)), R"({"kind":"downloading","downloaded":10,"total":20})"},
      {to_json(UpdaterStatus::ready()), R"({"kind":"ready"})"},
      {to_json(UpdaterStatus::failed("坏了")), R"({"kind":"failed","message":"坏了"})"},
      {to_json(DownloadEvent::started(std::nullopt)), R"({"event":"started","content_length":null})"},
      {to_json(DownloadEvent::started(18446744073709551615ull)),
       R"({"event":"started","content_length":18446744073709551615})"},
      {to_json(DownloadEvent::progress(5, std::nullopt)), R"({"event":"progress","downloaded":5,"total":null})"},
      {to_json(DownloadEvent::finished()), R"({"event":"finished"})"},
  };
  for (auto const& c : cases) EXPECT_EQ(to_compact_text(c.json), c.text);
}

TEST(UpdaterState, StartsEmptyAndComparesSkippedVersionsExactly) {
  runtime::FakeClock clock;
  UpdaterState state(clock);
  EXPECT_EQ(to_compact_text(to_json(state.updater_status_snapshot())),
            R"({"mode":{"kind":"none"},"download":{"kind":"idle"}})");
  // Before the first check the elapsed time is absent rather than zero, which would read as a
  // check made just now.
  EXPECT_FALSE(state.elapsed_since_last_check());
  EXPECT_FALSE(state.is_version_skipped(""));

  state.set_skipped_version("1.2.0");
  // Skipping compares text, not version order, so a prefix, a trailing space or an extra zero
  // makes it another version.
  for (auto const* other : {"v1.2.0", "1.2.0.0", "1.2", "1.2.0 ", "1.2.00"}) {
    EXPECT_FALSE(state.is_version_skipped(other)) << other;
  }
  EXPECT_TRUE(state.is_version_skipped("1.2.0"));
  // One skipped version is held at a time; setting a new one forgets the old.
  state.set_skipped_version("1.3.0");
  EXPECT_FALSE(state.is_version_skipped("1.2.0"));
  EXPECT_TRUE(state.is_version_skipped("1.3.0"));

  state.record_check_time();
  // The fake clock moves only when told to, so the elapsed time can be compared exactly, here one
  // millisecond short of ten minutes.
  clock.advance(599'999ms);
  EXPECT_EQ(state.elapsed_since_last_check(), runtime::Clock::Duration(599'999ms));
}

// A value whose copy fails on demand, to break a slot's lock the way an unwinding section does.
struct Fragile {
  // Shared by all instances and left set until cleared, so a test must put it back before it
  // copies a Fragile for any other purpose.
  static inline bool fail_copies = false;
  int value = 0;
  Fragile() = default;
  explicit Fragile(int v) : value(v) {}
  // Declaring the copy operations leaves the type without implicit moves, so moving a Fragile
  // comes through here and can fail as well.
  Fragile(Fragile const& o) : value(o.value) {
    if (fail_copies) throw std::runtime_error("copy failed");
  }
  Fragile& operator=(Fragile const& o) {
    // Throws before the assignment, so the target keeps its old value.
    if (fail_copies) throw std::runtime_error("copy failed");
    value = o.value;
    return *this;
  }
};

TEST(UpdaterState, ABrokenSlotReadsItsFallbackAndDropsWrites) {
  detail::Poisonable<Fragile> slot(Fragile(1));
  slot.write(Fragile(2));
  EXPECT_EQ(slot.read_or(Fragile(0)).value, 2);

  Fragile::fail_copies = true;
  // Built from an int, not copied, so it succeeds while copies are set to fail.
  Fragile replacement(3);
  // The assignment throws while with is running the callback on the slot's value. The exception
  // must reach the caller, and the slot counts as broken from then on.
  EXPECT_THROW(slot.with([&](Fragile& v) { v = replacement; }), std::runtime_error);
  // Cleared before the reads below, so that what they return comes from the broken slot and not
  // from another failing copy.
  Fragile::fail_copies = false;

  // The failed assignment left the 2 in place, yet the slot hands out the fallback: a value whose
  // update was cut short is no longer relied on. The write of 4 is dropped without an error, and
  // with reports failure instead of throwing.
  EXPECT_EQ(slot.read_or(Fragile(7)).value, 7);
  slot.write(Fragile(4));
  EXPECT_EQ(slot.read_or(Fragile(7)).value, 7);
  EXPECT_FALSE(slot.with([](Fragile&) {}));
}

class StashTest : public test::UpdaterFixture {};

TEST_F(StashTest, HoldsTheLatestUpdateAndGivesItOutOnce) {
  auto a = app();
  EXPECT_FALSE(take_stashed_update(a)) << "nothing is managed yet";

  test::Release first{"1.0.6000"};
  publish(first, {"first"});
  auto builder = updater_builder(a);
  ASSERT_TRUE(builder);
  auto updater = builder->build();
  ASSERT_TRUE(updater) << updater.error().message;
  auto found_first = run(updater->check());
  // Two layers are checked: the outer result says the check itself worked, the inner one that it
  // found an update.
  ASSERT_TRUE(found_first && *found_first);
  test::Release second{"1.0.7000"};
  publish(second, {"second"});
  auto found_second = run(updater->check());
  ASSERT_TRUE(found_second && *found_second);

  ASSERT_TRUE(stash_update(a, **found_first)) << "a missing holder is registered on the way";
  // The second update replaces the first rather than queueing behind it, so 1.0.7000 is the one
  // handed out. Taking it empties the holder, and the next take finds nothing.
  ASSERT_TRUE(stash_update(a, **found_second));
  auto taken = take_stashed_update(a);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->version(), "1.0.7000");
  EXPECT_FALSE(take_stashed_update(a));
}

TEST_F(StashTest, AHolderTheShellWillNotManageIsReported) {
  // Has to come before stash_update, which registers a missing holder by itself. The check still
  // succeeds; the refusal surfaces when the update is stashed, as an error and not as a silent
  // loss.
  host_->refuse_management();
  test::Release release{"1.0.6000"};
  publish(release, {"x"});
  auto updater = updater_builder(app())->build();
  ASSERT_TRUE(updater);
  auto found = run(updater->check());
  ASSERT_TRUE(found && *found);
  auto stashed = stash_update(app(), **found);
  ASSERT_FALSE(stashed);
  EXPECT_EQ(stashed.error().message, "StashedUpdate 未注册");
}

}  // namespace
}  // namespace norvel::updater
