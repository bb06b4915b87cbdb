// Update checks in both modes, what each outcome leaves and shows, and the schedule.
#include "updater/commands.hpp"
#include "updater/trigger.hpp"
#include "updater/window.hpp"

#include "fixture.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace norvel::updater {
namespace {

using namespace std::chrono_literals;
using Kind = UpdateCheckResult::Kind;
using Entries = std::vector<std::string>;

// Drives update checks against a fake server, a fake host and a clock that moves only when told
// to, then compares four traces: the stored result, the host's journal of window actions, the
// stashed update and the captured log. A test publishes a release or serves a bare manifest, runs
// a check to its end and reads the traces back. Checks within one test share the clock, the last
// result, the skipped version and the open windows, so the order of steps matters: a silent check
// soon after another one is throttled unless the clock is advanced first.
class CheckTest : public test::UpdaterFixture {
 protected:
  // Counts only fetches of the manifest's address, so package downloads do not disturb it. The
  // count runs from the start of the test, which is why expectations grow from 1 to 2 to 3 instead
  // of starting again.
  std::size_t manifest_requests() const {
    auto requests = fetch_.requests();
    return static_cast<std::size_t>(std::count(requests.begin(), requests.end(), manifest_url(endpoint)));
  }
  void check_now(TriggerMode mode) { run(check(app(), mode)); }
  // A minimum as a publisher gives it: in the manifest and signed with the package.
  void publish_update(std::string version, nlohmann::json minimum = nullptr) {
    test::Release release{std::move(version), "notes"};
    // Has to copy the string before the next statement moves it away. A null minimum leaves the
    // release without a signed one.
    if (minimum.is_string()) release.signed_minimum = minimum.get<std::string>();
    release.min_supported_version = std::move(minimum);
    publish(release, {"package"});
  }
};

TEST_F(CheckTest, AnOfferedUpdateIsStoredStashedAndShown) {
  test::LogCapture log;
  // Gives the forced update further down a window to hide. The skippable offer must leave it
  // alone, so the journal holds only the creation.
  host_->add_window("main");
  publish_update("1.0.6000");
  check_now(TriggerMode::Silent);

  EXPECT_EQ(state_.current_check_result(), (UpdateCheckResult{Kind::skippable, "1.0.6000", "1.0.5501", "notes"}));
  EXPECT_EQ(host_->journal(), (Entries{"create updater /updater.html?mode=update"}));
  auto spec = host_->last_created();
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->title, "Pelmax Desktop 更新");
  EXPECT_EQ(spec->user_agent, "test agent");
  EXPECT_EQ(std::tie(spec->width, spec->height, spec->min_width, spec->min_height), std::make_tuple(520., 420., 480., 380.));
  EXPECT_FALSE(spec->resizable);
  EXPECT_FALSE(spec->decorations);
  EXPECT_TRUE(spec->always_on_top && spec->center && spec->closable && !spec->skip_taskbar);
  auto stashed = take_stashed_update(app());
  ASSERT_TRUE(stashed);
  EXPECT_EQ(stashed->version(), "1.0.6000");
  for (auto const* line : {"[Updater] check 开始 mode=Silent", "[Updater] 进入可跳过升级模式 current=1.0.5501 latest=1.0.6000",
                           "[Updater] 创建更新窗口 url=/updater.html?mode=update", "[Updater] 更新窗口已创建"}) {
    EXPECT_TRUE(log.contains(line)) << line << "\n" << log.joined();
  }

  // A forced update hides "main" and re-aims the open window.
  host_->clear_journal();
  publish_update("1.1.0", "1.1.0");
  // Manual, because the clock has not moved since the silent check above and a second silent one
  // would be throttled.
  check_now(TriggerMode::Manual);
  // The running 1.0.5501 is below the signed minimum 1.1.0, so the same kind of offer can no
  // longer be skipped.
  EXPECT_EQ(state_.current_check_result().kind, Kind::forced);
  EXPECT_EQ(host_->journal(), (Entries{"hide main", "show updater", "unminimize updater", "focus updater",
                                       "eval updater window.location.href = '/updater.html?mode=update'"}));
  EXPECT_TRUE(log.contains("[Updater] 进入强制升级模式 current=1.0.5501 latest=1.1.0"));
  EXPECT_TRUE(log.contains("[Updater] 复用已存在的更新窗口"));
}

// Whoever answers the manifest's address (or sits on the way to it) writes its fields; the
// package's signature is the publisher's.
TEST_F(CheckTest, OnlyASignedMinimumForcesAnUpdate) {
  auto const other_key = test::make_test_key_pair();
  struct Case {
    char const* name;
    nlohmann::json manifest_minimum;
    std::optional<std::string> signed_minimum;
    bool foreign_key = false;  // the trusted comment signed by a key that is not the program's
    Kind kind;
  };
  // The running 1.0.5501 lies between 1.0.5000 and 1.0.6000, so of the signed minimums only
  // 1.0.6000 forces. In the two "in vain" rows the manifest's value argues for the opposite
  // outcome, which shows that it has no say.
  std::vector<Case> const cases = {
      {"an unsigned minimum above the running version", "9.0.0", std::nullopt, false, Kind::skippable},
      {"a signed minimum above it", nullptr, "1.0.6000", false, Kind::forced},
      {"the manifest's minimum lowers the signed one in vain", "1.0.0", "1.0.6000", false, Kind::forced},
      {"the manifest's minimum raises the signed one in vain", "9.0.0", "1.0.5000", false, Kind::skippable},
      {"a minimum signed by another key", "9.0.0", "9.0.0", true, Kind::skippable},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    host_->add_window("main");
    host_->clear_journal();
    test::Release release{"1.0.6000", "notes"};
    release.min_supported_version = c.manifest_minimum;
    // For the foreign key the test supplies the whole signature, trusted comment included, so the
    // minimum is signed but not by the configured key.
    if (c.foreign_key)
      release.signature = test::sign_like_minisign(other_key, "package", true, test::trusted_comment_with(c.signed_minimum));
    else
      release.signed_minimum = c.signed_minimum;
    // These are the same bytes the foreign key signed, which leaves the key as the only mismatch.
    publish(release, {"package"});
    check_now(TriggerMode::Silent);
    // Carries the next round's silent check past the 600 s throttle.
    clock_.advance(601s);
    EXPECT_EQ(state_.current_check_result().kind, c.kind);
    auto const journal = host_->journal();
    bool const hid_main = std::find(journal.begin(), journal.end(), "hide main") != journal.end();
    EXPECT_EQ(hid_main, c.kind == Kind::forced);
    // Dismissing also records 1.0.6000 as skipped, and later rounds run with that skip in place.
    // Their expected kinds still hold, because a skip suppresses the window and not the stored
    // result, and a forced update ignores it.
    if (c.kind == Kind::skippable) {
      EXPECT_TRUE(updater_dismiss_current(app())) << "skip stays possible";
    }
    (void)host_->close_window("updater");
  }
}

// Newer means Semantic Versioning precedence: build metadata is ignored and a pre-release ranks
// below its release (and above the release before it).
TEST_F(CheckTest, OnlyAVersionOfHigherPrecedenceIsAnUpdate) {
  // All rows are measured against the running 1.0.5501. For example, 1.0.5502-rc.1 is below
  // 1.0.5502 yet above 1.0.5501, so it is offered, while 1.0.5501+1 ranks equal and is not.
  struct Case {
    char const* offered;
    Kind kind;
  } const cases[] = {
      {"1.0.5501+1", Kind::none},
      {"1.0.5501+build.9", Kind::none},
      {"1.0.5501-rc.1", Kind::none},
      {"1.0.5501-rc.1+2", Kind::none},
      {"1.0.5502-rc.1", Kind::skippable},
      {"1.0.5502+1", Kind::skippable},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.offered);
    publish_update(c.offered);
    // Manual checks are not throttled, so the rounds can follow each other without moving the
    // clock.
    check_now(TriggerMode::Manual);
    EXPECT_EQ(state_.current_check_result().kind, c.kind);
  }
}

TEST_F(CheckTest, AnUpdateThatCannotBeKeptIsNotShown) {
  // With the host refusing to hold the stash, the check succeeds but has nowhere to leave the
  // update for a later download.
  host_->refuse_management();
  publish_update("1.0.6000");
  test::LogCapture log;
  check_now(TriggerMode::Manual);
  EXPECT_TRUE(log.contains("[Updater] 存储 update handle 失败: StashedUpdate 未注册")) << log.joined();
  EXPECT_TRUE(host_->journal().empty());
  // The finding is recorded all the same; only the window is withheld, since its download button
  // would have nothing to fetch.
  EXPECT_EQ(state_.current_check_result().kind, Kind::skippable);
}

TEST_F(CheckTest, SilentChecksHonourTheSkippedVersionButForcedOnesDoNot) {
  state_.set_skipped_version("1.0.6000");
  publish_update("1.0.6000");
  test::LogCapture log;
  check_now(TriggerMode::Silent);
  EXPECT_TRUE(log.contains("[Updater] 版本 1.0.6000 已被用户跳过，silent 模式抑制弹窗"));
  EXPECT_EQ(state_.current_check_result().kind, Kind::skippable);
  EXPECT_TRUE(host_->journal().empty());
  // A suppressed silent check leaves no handle behind, so nothing can be downloaded until a check
  // that shows its window.
  EXPECT_FALSE(take_stashed_update(app()));

  check_now(TriggerMode::Manual);
  EXPECT_EQ(host_->journal(), (Entries{"create updater /updater.html?mode=update"}));
  EXPECT_TRUE(take_stashed_update(app()));

  // Forced: shown in silent mode too, within the throttle window and despite the skip.
  ASSERT_TRUE(host_->close_window("updater"));
  host_->clear_journal();
  // The version is still the skipped one. Only the signed minimum 2.0.0, above the running
  // 1.0.5501, makes it forced.
  publish_update("1.0.6000", "2.0.0");
  check_now(TriggerMode::Manual);
  host_->clear_journal();
  clock_.advance(10s);
  check_now(TriggerMode::Silent);
  // The window left by the manual check is reused. There is no "hide main" entry because this test
  // never adds a main window.
  EXPECT_EQ(host_->journal(), (Entries{"show updater", "unminimize updater", "focus updater",
                                       "eval updater window.location.href = '/updater.html?mode=update'"}));
  EXPECT_EQ(state_.current_check_result().kind, Kind::forced);
  EXPECT_TRUE(take_stashed_update(app()));
}

TEST_F(CheckTest, SilentChecksAreThrottledForSixHundredWholeSeconds) {
  // Serves the running version, so each check that gets through costs one manifest request and
  // offers nothing.
  fetch_.serve(manifest_url(endpoint), test::FakeResponse::of({R"({"version": "1.0.5501"})"}));
  check_now(TriggerMode::Manual);
  ASSERT_EQ(manifest_requests(), 1u);

  test::LogCapture log;
  // One millisecond short of the limit. Elapsed time is cut to whole seconds, so 599.999 s counts
  // as 599 and is still throttled.
  clock_.advance(599'999ms);
  check_now(TriggerMode::Silent);
  EXPECT_EQ(manifest_requests(), 1u);
  EXPECT_TRUE(log.contains("[Updater] silent check 被节流，距上次 599s < 600s")) << log.joined();

  check_now(TriggerMode::Manual);  // never throttled, and it restarts the window
  EXPECT_EQ(manifest_requests(), 2u);
  // Measured from the manual check. Had that check not restarted the window, more than 1,198 s
  // would have passed since the first one and this silent check would go through.
  clock_.advance(599s);
  check_now(TriggerMode::Silent);
  EXPECT_EQ(manifest_requests(), 2u);
  // Exactly 600 s now, which is enough: the throttle applies only below the limit.
  clock_.advance(1s);
  check_now(TriggerMode::Silent);
  EXPECT_EQ(manifest_requests(), 3u);
}

TEST_F(CheckTest, NoNewerVersionIsShownOnlyToManualChecks) {
  // A stale offer that the first round has to replace with "none"; without it the comparison below
  // could pass on an untouched state.
  state_.set_current_check_result(UpdateCheckResult{Kind::skippable, "1.0.6000", "1.0.5501", ""});
  for (auto const* offered : {"1.0.5501", "1.0.5500", "1.0.5501-rc.1"}) {
    fetch_.serve(manifest_url(endpoint), test::FakeResponse::of({nlohmann::json{{"version", offered}}.dump()}));
    test::LogCapture log;
    // Keeps the silent checks of successive rounds clear of the throttle.
    clock_.advance(600s);
    check_now(TriggerMode::Silent);
    EXPECT_TRUE(log.contains("[Updater] 已是最新版本")) << offered;
    EXPECT_EQ(state_.current_check_result(), UpdateCheckResult::none());
    EXPECT_TRUE(host_->journal().empty()) << offered;
  }
  check_now(TriggerMode::Manual);
  EXPECT_EQ(host_->journal(), (Entries{"create updater /updater.html?mode=latest"}));
}

TEST_F(CheckTest, AFailedManualCheckShowsTheErrorAndKeepsTheResult) {
  // Stands for an earlier finding, so the test can tell a kept result from one reset by the
  // failure.
  state_.set_current_check_result(UpdateCheckResult{Kind::skippable, "1.0.6000", "1.0.5501", ""});
  test::LogCapture log;
  check_now(TriggerMode::Silent);  // nothing is served: the fetch cannot connect
  EXPECT_TRUE(log.contains("[Updater] 检查更新失败: 请求失败: Couldn't connect to server")) << log.joined();
  EXPECT_TRUE(host_->journal().empty());

  check_now(TriggerMode::Manual);
  EXPECT_EQ(host_->journal(), (Entries{"create updater /updater.html?mode=error"}));
  // The error text is sent after a delay on the clock. Advancing before that sleep has begun would
  // not count towards it.
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 10s));
  clock_.advance(499ms);
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 10s));
  // At 499 ms only the window's creation is in the journal; the last millisecond releases the
  // message.
  EXPECT_EQ(host_->journal().size(), 1u) << "the message waits for the page";
  clock_.advance(1ms);
  std::string const emitted = R"(emit updater updater://error "更新检查失败：请求失败: Couldn't connect to server")";
  EXPECT_TRUE(host_->wait_for_entry(emitted)) << testing::PrintToString(host_->journal());
  EXPECT_EQ(state_.current_check_result().kind, Kind::skippable);

  // A window showing an update is re-aimed, not duplicated.
  host_->clear_journal();
  // Fails in parsing instead of connecting, and takes the same path to the error page.
  fetch_.serve(manifest_url(endpoint), test::FakeResponse::of({"{broken"}));
  check_now(TriggerMode::Manual);
  EXPECT_EQ(host_->journal(), (Entries{"show updater", "unminimize updater", "focus updater",
                                       "eval updater window.location.href = '/updater.html?mode=error'"}));
}

TEST_F(CheckTest, SetUpFailuresEndTheCheckWithTheirOwnWarnings) {
  struct Case {
    char const* name;
    std::function<void(UpdaterApp&)> spoil;
    // Only the beginning of the log line, as some warnings go on with details of the failure.
    char const* warning;
    bool window_in_manual_mode;
  } const cases[] = {
      {"endpoint", [](UpdaterApp& a) { a.updater_endpoint = "not a url"; }, "[Updater] 解析 region updater_endpoint 失败: ",
       false},
      {"not registered", [](UpdaterApp& a) { a.self_updater = nullptr; },
       "[Updater] 设置 updater endpoints 失败: the self-updater is not registered", false},
      {"key",
       [](UpdaterApp& a) {
         // Edits a copy, so the settings shared by the fixture stay usable for the other rounds.
         auto s = *a.self_updater;
         s.pubkey = "not a key";
         a.self_updater = std::make_shared<SelfUpdaterSettings>(s);
       },
       "[Updater] 构造 updater 失败: the configured update key is unusable: ", true},
  };
  // A valid update is on offer, so a check that ends early can only have been stopped by the
  // spoiled setting.
  publish_update("1.0.6000");
  for (auto const& c : cases) {
    for (auto mode : {TriggerMode::Silent, TriggerMode::Manual}) {
      auto a = app();
      c.spoil(a);
      host_->clear_journal();
      test::LogCapture log;
      clock_.advance(600s);
      run(check(a, mode));
      bool warned = false;
      for (auto const& line : log.lines()) warned = warned || line.rfind(c.warning, 0) == 0;
      EXPECT_TRUE(warned) << c.name << "\n" << log.joined();
      bool const shows = c.window_in_manual_mode && mode == TriggerMode::Manual;
      EXPECT_EQ(host_->journal(), shows ? Entries{"create updater /updater.html?mode=error"} : Entries{}) << c.name;
      if (shows) {
        ASSERT_TRUE(host_->close_window("updater"));
      }
      // Each of these failures comes before the network is touched, and the running total stays at
      // zero through all the rounds.
      EXPECT_EQ(manifest_requests(), 0u) << c.name;
    }
  }
}

TEST_F(CheckTest, TheScheduleChecksAfterFiveSecondsThenEveryHalfHour) {
  fetch_.serve(manifest_url(endpoint), test::FakeResponse::of({R"({"version": "1.0.5501"})"}));
  // The schedule sleeps on the clock only between checks.
  auto idle = [&] { return clock_.wait_for_sleepers(1, 10s); };

  test::LogCapture log;
  init_updater(app());
  EXPECT_TRUE(log.contains("[Updater] 初始化自动更新模块"));
  EXPECT_TRUE(host_->stashed_update()) << "the holder exists from the start";
  // Each advance waits until the schedule is asleep again. That fixes where its delay starts, and
  // also means the check before it has ended, so the request count is settled.
  ASSERT_TRUE(idle());
  clock_.advance(4'999ms);
  ASSERT_TRUE(idle());
  EXPECT_EQ(manifest_requests(), 0u);
  clock_.advance(1ms);
  ASSERT_TRUE(idle());
  EXPECT_EQ(manifest_requests(), 1u);

  // One second short of the half hour. The period is longer than the 600 s throttle, so regular
  // ticks are not held back.
  clock_.advance(1'799s);
  ASSERT_TRUE(idle());
  EXPECT_EQ(manifest_requests(), 1u);
  clock_.advance(1s);
  ASSERT_TRUE(idle());
  EXPECT_EQ(manifest_requests(), 2u);

  // Three periods at once: the missed ticks come back to back and the throttle absorbs all but
  // the first.
  clock_.advance(3 * 1'800s);
  ASSERT_TRUE(idle());
  // One request for three ticks: they run at the same clock instant, so the second and third find
  // a check 0 s old.
  EXPECT_EQ(manifest_requests(), 3u);
  EXPECT_TRUE(log.contains("[Updater] silent check 被节流，距上次 0s < 600s")) << log.joined();
}

TEST_F(CheckTest, AManualCheckBeforeTheFirstScheduledOneThrottlesIt) {
  fetch_.serve(manifest_url(endpoint), test::FakeResponse::of({R"({"version": "1.0.5501"})"}));
  init_updater(app());
  // The schedule must be asleep first, so that its five seconds and the age of the manual check
  // count from the same instant.
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 10s));
  check_now(TriggerMode::Manual);
  // Capturing starts after the manual check, so the throttle line can only come from the scheduled
  // one.
  test::LogCapture log;
  clock_.advance(5s);
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 10s));
  EXPECT_TRUE(log.contains("[Updater] silent check 被节流，距上次 5s < 600s")) << log.joined();
  EXPECT_EQ(manifest_requests(), 1u);
}

}  // namespace
}  // namespace norvel::updater
