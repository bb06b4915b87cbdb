/*
 * Drives the background watch over a terminal session through simulated time and checks what it
 * sends out. A scripted actor supplies the session's status, a stepped clock wakes the watch every
 * five seconds, and an HTTP recorder collects the status reports and mailbox messages that the
 * assertions read back. A test first adds the session, which fills the shared actor pointer, then
 * sets a status, registers the watch and steps the clock. The step helpers share one count of
 * sleeps, so that assertions run only after the watch has finished a round.
 */
#include "ht_integration/command_watchdog.hpp"
#include "ht_integration/output_files.hpp"
#include "support/log_capture.hpp"
#include "unit/terminal/support/http_recorder.hpp"
#include "unit/terminal/support/manager_fixture.hpp"
#include "unit/terminal/support/stepped_clock.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace norvel::terminal {
namespace {

using namespace std::chrono_literals;
constexpr char const* kReport = "/flow-api/commands/report";
constexpr char const* kMailbox = "/flow-api/mailbox/send";

TEST(WatchStage, Boundaries) {
  // Pairs of elapsed seconds and expected stage. A limit belongs to the higher stage: 99 gives 0
  // and 100 gives 1. The last three stages begin one day apart: 57600 + 86400 = 144000, and 86400
  // more is 230400.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> const cases = {
      {0, 0},    {99, 0},    {100, 1},   {299, 1},   {300, 2},          {1799, 2},         {1800, 3},
      {3599, 3}, {3600, 4},  {7199, 4},  {7200, 5},  {14400, 6},        {28800, 7},        {57599, 7},
      {57600, 8}, {144000, 9}, {230400, 10}, {230399, 9}};
  for (auto const& [t, stage] : cases) EXPECT_EQ(watch_stage(t), stage) << t;
}

class WatchdogTest : public ::testing::Test {
 protected:
  WatchdogTest() : fixture_(test::ManagerFixture::Setup{&clock_, {}, {}}) {}

  // Back-dates the start instead of stepping through the early life of the command: with 55s, nine
  // ticks of five seconds bring the elapsed time to 100 s. The base URL is the recorder's, so
  // reports and mails both land there.
  WatchContext context(std::chrono::seconds already_running) {
    return WatchContext{"flow-1", "user-7", "tok", recorder_.base_url(), "long job",
                        clock_.steady_now() - already_running};
  }
  // Needs actor_ to be assigned from add_session first. The new snapshot is what the watch finds
  // on its next look, so call this before the tick that should see it.
  void set(SessionStatus status, std::string output = "working", std::uint64_t generation = 0) {
    actor_->set(StatusSnapshot{std::move(status), std::move(output), 1, generation, 0, true});
  }
  // Waits until the watch has begun its next five-second sleep.
  void await_sleep() {
    // The clock counts sleeps from the start of the test, so asking for one more than sleeps_
    // cannot be met by an earlier sleep. A failed ASSERT returns from this helper only; the
    // calling test runs on.
    ASSERT_TRUE(clock_.wait_for_sleeps(5s, sleeps_ + 1));
    ++sleeps_;
  }
  // One whole tick: the watch wakes, looks, reports and mails, and sleeps again.
  void tick() {
    clock_.advance(5s);
    // The watch sends its mail before it sleeps again, so mails() can be checked directly after a
    // tick. Reports need an eventual check instead.
    await_sleep();
  }
  // A tick after which the watch ends.
  void last_tick() { clock_.advance(5s); }
  // Returns only when the watch is asleep for the first time, so a following clock step is sure to
  // wake it. The caller keeps its own copy of gen to read what the watch stores there.
  void start_watch(std::string const& id, WatchContext const& ctx, Generation gen) {
    register_watch(fixture_.manager(), id, ctx, std::move(gen));
    await_sleep();
  }
  std::vector<std::string> labels() {
    std::vector<std::string> out;
    for (auto const& r : recorder_.requests_to(kReport))
      out.push_back(nlohmann::json::parse(r.body).at("status").get<std::string>());
    return out;
  }
  std::vector<std::string> mails() {
    std::vector<std::string> out;
    for (auto const& r : recorder_.requests_to(kMailbox))
      out.push_back(nlohmann::json::parse(r.body).at("content").get<std::string>());
    return out;
  }

  test::LogCapture log_;  // outlives the fixture's runtime
  // The clock and the recorder are declared before the fixture, which is given the clock's
  // address, so they are built before it and destroyed after it.
  test::SteppedClock clock_;
  test::HttpRecorder recorder_;
  test::ManagerFixture fixture_;
  std::shared_ptr<test::ScriptedActor> actor_;
  std::size_t sleeps_ = 0;
};

TEST_F(WatchdogTest, ReportsProgressOnceAndClosesTheFinishedCommand) {
  auto const ctx = context(55s);
  actor_ = fixture_.add_session("s1", ctx, "flow-1");
  set(SessionStatus::running());
  auto gen = std::make_shared<std::atomic<std::uint64_t>>(0);
  start_watch("s1", ctx, gen);
  EXPECT_TRUE(fixture_.manager()->watches().is_watched("s1"));
  ASSERT_TRUE(recorder_.wait_for(1));
  EXPECT_EQ(recorder_.requests()[0].body,
            R"({"command":"long job","elapsed_secs":55,"ht_session_id":"s1","session_id":"flow-1","status":"running"})");

  // 55 s + 9 ticks reaches 100 s: progress mail #1; the report is renewed after 30 s.
  for (int i = 0; i < 9; ++i) tick();
  // Elapsed time moved from 55 s to 100 s, crossing from stage 0 to stage 1, which yields exactly
  // one progress mail.
  ASSERT_EQ(mails().size(), 1u);
  EXPECT_TRUE(mails()[0].starts_with("会话ID: s1\n状态: Running\n已运行: 1m40s\n"));
  EXPECT_TRUE(mails()[0].find("已转入后台") != std::string::npos) << "the watched hint";
  EXPECT_TRUE(log_.contains("[WATCHDOG] 后台进展汇报 #1: session=s1 已运行=100s"));
  ASSERT_TRUE(test::eventually([&] { return labels().size() == 2; }));
  auto const mail = recorder_.requests_to(kMailbox)[0];
  EXPECT_EQ(nlohmann::json::parse(mail.body).at("mail_type"), "system_notice");
  // Matches the raw text, so it also pins the order of the keys in the body, which the parsed
  // check above cannot see.
  EXPECT_TRUE(mail.body.find(R"("mail_type":"system_notice","source":"ht_command","to_session_id":"flow-1"})") !=
              std::string::npos)
      << mail.body;
  EXPECT_EQ(mail.headers.at("Authorization"), "Bearer tok");

  tick();  // 105 s: nothing new
  EXPECT_EQ(mails().size(), 1u);

  set(SessionStatus::completed(3), "all done");
  last_tick();
  ASSERT_TRUE(test::eventually([&] { return mails().size() == 2 && !fixture_.manager()->watches().is_watched("s1"); }));
  EXPECT_EQ(mails()[1], "会话ID: s1\n退出码: 3\n已运行: 1m50s\n总行数: 1\n输出:\nall done")
      << "the command's own status";
  ASSERT_TRUE(test::eventually([&] { return labels().size() == 3; }));
  EXPECT_EQ(labels(), (std::vector<std::string>{"running", "running", "finished"}));
  EXPECT_FALSE(fixture_.run(fixture_.manager()->contains("s1")));
  ASSERT_TRUE(test::eventually([&] { return actor_->shutdowns() == 1; }));
  EXPECT_TRUE(log_.contains("[WATCHDOG] 命令结束，已投递最终结果并关闭会话: session=s1 已运行=110s"));
}

TEST_F(WatchdogTest, RemindsOfANewPromptOnceAndAtMostEveryMinute) {
  auto const ctx = context(55s);
  actor_ = fixture_.add_session("s1", ctx, "flow-1");
  // The counter starts at the prompt's own generation, 1, so the first prompt counts as known and
  // brings no mail.
  auto gen = std::make_shared<std::atomic<std::uint64_t>>(1);
  set(SessionStatus::waiting({"Password:", PromptType::Password}), "Password:", 1);
  start_watch("s1", ctx, gen);
  tick();
  ASSERT_TRUE(test::eventually([&] { return labels().size() == 2; }));
  // Reports are separate tasks and may arrive in any order.
  auto const reported = labels();
  EXPECT_EQ(std::count(reported.begin(), reported.end(), "waiting_input"), 1)
      << "the change of label is reported at once";
  EXPECT_TRUE(mails().empty()) << "the agent already knows generation 1";

  set(SessionStatus::waiting({"Password:", PromptType::Password}), "Password:", 2);
  tick();
  ASSERT_EQ(mails().size(), 1u);
  EXPECT_TRUE(mails()[0].find("状态: WaitingInput(Password): Password:") != std::string::npos);
  // The watch stores the generation it has mailed in the shared counter, so the same prompt is not
  // announced twice.
  EXPECT_EQ(gen->load(), 2u);

  set(SessionStatus::waiting({"Password:", PromptType::Password}), "Password:", 3);
  // Generation 3 is new but held back by the one-minute gap. The elapsed time goes from 65 s to
  // 120 s here, past the 100 s limit, and still no progress mail is expected while the session
  // waits for input.
  for (int i = 0; i < 11; ++i) tick();  // 55 s after the reminder
  EXPECT_EQ(mails().size(), 1u);
  tick();  // 60 s after it
  EXPECT_EQ(mails().size(), 2u);
  fixture_.manager()->watches().unregister_watch("s1");
}

TEST_F(WatchdogTest, UnregisteredOrReplacedWatchesSendNothingMore) {
  auto const ctx = context(200s);
  actor_ = fixture_.add_session("s1", ctx, "flow-1");
  set(SessionStatus::running());
  auto gen = std::make_shared<std::atomic<std::uint64_t>>(0);
  start_watch("s1", ctx, gen);
  start_watch("s1", ctx, gen);  // replaces the first
  ASSERT_TRUE(recorder_.wait_for(2));
  EXPECT_TRUE(fixture_.manager()->watches().is_watched("s1"));
  fixture_.manager()->watches().unregister_watch("s1");
  EXPECT_TRUE(log_.contains("[WATCHDOG] 注销监控（强制清理）: session=s1"));
  EXPECT_FALSE(fixture_.manager()->watches().is_watched("s1"));
  // Takes the elapsed time from 200 s to 500 s, past the limit at 300 s, so a watch still alive
  // would have a progress mail to send.
  clock_.advance(5min);
  // A watch that ran on would start another sleep after its tick.
  EXPECT_FALSE(clock_.wait_for_sleeps(5s, 3, 200ms));
  // The two requests are the opening reports of the two registrations.
  EXPECT_EQ(recorder_.requests().size(), 2u);
}

// No session is added, so the manager does not know "gone" and the result is built from the output
// file. The exit code becomes -1, 60 s plus one tick gives 1m05s, and the final newline adds no
// third line.
TEST_F(WatchdogTest, AVanishedSessionEndsWithAnExitedResultFromTheFile) {
  auto const ctx = context(60s);
  auto const file = fixture_.manager()->output_file_path("gone").value();
  std::filesystem::create_directories(file.parent_path());
  test::write_file(file, "line 1\nline 2\n");
  auto gen = std::make_shared<std::atomic<std::uint64_t>>(0);
  start_watch("gone", ctx, gen);
  last_tick();
  ASSERT_TRUE(test::eventually([&] { return mails().size() == 1; }));
  EXPECT_EQ(mails()[0], "会话ID: gone\n退出码: -1\n已运行: 1m05s\n总行数: 2\n输出:\nline 1\nline 2")
      << "nobody knows how the command ended";
  ASSERT_TRUE(test::eventually([&] { return !fixture_.manager()->watches().is_watched("gone"); }));
}

TEST_F(WatchdogTest, ASlowActorIsLookedAtAgainNotTakenForEnded) {
  auto const ctx = context(60s);
  actor_ = fixture_.add_session("s1", ctx, "flow-1");
  set(SessionStatus::running());
  start_watch("s1", ctx, std::make_shared<std::atomic<std::uint64_t>>(0));
  actor_->go_silent();
  // tick() would not work here: the silent actor keeps the watch waiting for its reply limit, and
  // the next five-second sleep starts only once that has passed on the stepped clock.
  clock_.advance(5s);
  ASSERT_TRUE(clock_.wait_for_sleeps(fixture_.manager()->timing().reply_limit, 1)) << "waits for the answer";
  clock_.advance(fixture_.manager()->timing().reply_limit);
  await_sleep();
  EXPECT_TRUE(mails().empty()) << "no final result";
  EXPECT_TRUE(fixture_.run(fixture_.manager()->contains("s1")));
  EXPECT_TRUE(fixture_.manager()->watches().is_watched("s1"));
  EXPECT_EQ(actor_->shutdowns(), 0);
  fixture_.manager()->watches().unregister_watch("s1");
}

TEST_F(WatchdogTest, AFailedMailIsLoggedAndTheWatchGoesOn) {
  // Only mailbox requests fail; reports get the default reply. The recorder keeps the refused
  // request too, so mails() still counts it.
  recorder_.set_handler([](test::HttpRecorder::Request const& r) {
    return r.target == kMailbox ? test::HttpRecorder::Reply{500, "boom"} : test::HttpRecorder::Reply{};
  });
  auto const ctx = context(95s);
  actor_ = fixture_.add_session("s1", ctx, "flow-1");
  set(SessionStatus::running());
  start_watch("s1", ctx, std::make_shared<std::atomic<std::uint64_t>>(0));
  tick();
  EXPECT_TRUE(([&] { return log_.contains("[WATCHDOG] 信箱投递失败（AI 仍可 ht_view_output 兜底）: to_session=flow-1 err=HTTP 500 Internal Server Error: boom"); })());
  // Moves from 100 s to 105 s, still stage 1. The failed mail used up that stage, so it is not
  // sent again.
  tick();
  EXPECT_EQ(mails().size(), 1u) << "the next progress mail waits for the next stage";
  fixture_.manager()->watches().unregister_watch("s1");
}

}  // namespace
}  // namespace norvel::terminal
