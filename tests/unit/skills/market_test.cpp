// The skills against a loopback market: update checks and their silent degradation, the
// automatic cycle and its schedule, and the upload form.
#include "skills/commands.hpp"
#include "skills/delivered_tree.hpp"
#include "skills/install.hpp"

#include "runtime/fake_clock.hpp"
#include "sim/market/market_sim.hpp"
#include "skills_env.hpp"
#include "support/log_capture.hpp"
#include "zip_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace norvel::skills {
namespace {

namespace fs = std::filesystem;
using Reply = test::MarketSim::Reply;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr char const* kBatch = "/market-api/skills/batch-by-names";
constexpr char const* kUpload = "/market-api/skills/upload";
// SHA-256 of "---\nname: demo\ndescription: d\n---\n".
std::string const kDemoHash = "ee31c2924b7de27016515b74e7fd7bf14a39807c4bec00265886f3a3e4188bea";

class Market : public test::SkillsEnv {
 protected:
  // The bytes of demo's SKILL.md must stay the ones hashed in kDemoHash, or the first test can no
  // longer show a skill that is up to date. The extra slashes on the base are deliberate: the
  // tests compare the request target with kBatch exactly, so trailing slashes have to be trimmed
  // before the path is joined on.
  void SetUp() override {
    SkillsEnv::SetUp();
    set_api_base(sim_.base_url() + "//");
    test::write_file(skills_dir_ / "demo" / "SKILL.md", "---\nname: demo\ndescription: d\n---\n");
    test::write_file(skills_dir_ / "other" / "SKILL.md", test::skill_md("other"));
  }
  // Returns the due skills as name to market id. An error from the call is recorded as a test
  // failure as well as giving an empty map, so a test that expects IsEmpty() passes only when the
  // check itself succeeded with nothing to report. ADD_FAILURE is used because the fatal
  // assertions need a function that returns void.
  std::map<std::string, std::string> check(std::vector<std::string> names) {
    testing::internal::CaptureStdout();
    auto due = run(check_skill_updates(std::move(names)));
    testing::internal::GetCapturedStdout();
    if (!due) ADD_FAILURE() << due.error().message();
    return due ? *due : std::map<std::string, std::string>{};
  }

  test::MarketSim sim_;
  std::shared_ptr<test::FakeHost> host_ = std::make_shared<test::FakeHost>();
};

// A skill is due when the id the market gives for it differs from the local hash. Here demo's id
// equals its hash, so it is left out. For other, listed as v1 and then v2, the last entry wins,
// and a name that was not asked about is dropped.
TEST_F(Market, DueSkillsAreThoseWhoseHashDiffersFromTheMarket) {
  std::string upper = kDemoHash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The unknown key "extra" and the newline after the array must both be tolerated. Only further
  // content after the array is an error, as the failure cases below show.
  sim_.set("POST", kBatch,
           Reply{.body = R"([{"id": ")" + kDemoHash + R"(", "name": "demo", "extra": 1},
                            {"id": "v1", "name": "other"}, {"id": "v2", "name": "other"},
                            {"id": "x", "name": "not-installed"}])" + "\n"});
  EXPECT_EQ(check({"demo", "other", "other"}), (std::map<std::string, std::string>{{"other", "v2"}}));
  auto const requests = sim_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, kBatch);
  // Names go out in the order given and with duplicates kept; only the resulting map merges them.
  EXPECT_EQ(requests[0].body, R"({"names":["demo","other","other"]})");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(requests[0].headers.count("authorization"), 0u);

  // Ids are compared case-sensitively: the same digest in upper case counts as a different
  // version, so demo becomes due and the id is handed back exactly as the market wrote it.
  sim_.set("POST", kBatch, Reply{.body = R"([{"id": ")" + upper + R"(", "name": "demo"}])"});
  sign_in("tok-1");
  testing::internal::CaptureStdout();
  auto answer = run(check_skill_updates_cmd({"demo"}));
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->dump(), R"({"demo":")" + upper + R"("})");
  EXPECT_EQ(sim_.requests().back().headers.at("authorization"), "Bearer tok-1");
}

TEST_F(Market, NoNamesMeansNoRequest) {
  EXPECT_THAT(check({}), IsEmpty());
  set_api_base("///");  // present, but nothing is left of it once trimmed
  test::LogCapture log;
  EXPECT_THAT(check({"demo"}), IsEmpty());
  EXPECT_TRUE(log.contains("[Skills] check_updates 请求失败（静默降级）: ")) << log.joined();
  // Covers both halves: an empty list of names ends quietly, while a blank base is logged as a
  // failed request, and neither reaches the market.
  EXPECT_THAT(sim_.requests(), IsEmpty());
}

// A failed check must never surface as an error to the caller: each case expects an empty map and
// one particular log text, which tells a refused status, an unreadable answer and a failed request
// apart.
TEST_F(Market, EveryFailureIsLoggedAndAnswersNothing) {
  struct Case {
    std::string label;
    Reply reply;
    std::string logged;
  };
  // The 404 carries a well-formed array, so a result taken from the body in spite of the status
  // would show up as a due skill. The two slow cases rely on the fixture's time limit being under
  // 5 s. Running out of time before the head counts as a failed request, but after the head the
  // status is already known, so it is logged as an answer that could not be parsed.
  std::vector<Case> const cases = {
      {"not found", Reply{.status = 404, .body = "[{\"id\":\"x\",\"name\":\"demo\"}]"},
       "[Skills] check_updates 服务端返回 404 Not Found"},
      {"server error", Reply{.status = 500, .body = ""}, "[Skills] check_updates 服务端返回 500 Internal Server Error"},
      {"an object", Reply{.body = R"({"items": []})"}, "[Skills] check_updates 响应解析失败: "},
      {"an element without id", Reply{.body = R"([{"name": "demo"}])"}, "[Skills] check_updates 响应解析失败: "},
      {"a number as id", Reply{.body = R"([{"id": 5, "name": "demo"}])"}, "[Skills] check_updates 响应解析失败: "},
      {"text after the array", Reply{.body = "[] []"}, "[Skills] check_updates 响应解析失败: "},
      {"slow head", Reply{.body = "[]", .head_delay = std::chrono::milliseconds(5000)},
       "[Skills] check_updates 请求失败（静默降级）: "},
      {"slow body", Reply{.body = "[]", .body_delay = std::chrono::milliseconds(5000)},
       "[Skills] check_updates 响应解析失败: "},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.label);
    sim_.set("POST", kBatch, c.reply);
    // A fresh capture for each case, so that a message logged by an earlier case cannot satisfy a
    // later one.
    test::LogCapture log;
    EXPECT_THAT(check({"demo"}), IsEmpty());
    EXPECT_TRUE(log.contains(c.logged)) << log.joined();
  }
  // The counterpart to the failures: an empty array is a proper answer and logs nothing about the
  // check.
  sim_.set("POST", kBatch, Reply{.body = "[]"});
  test::LogCapture quiet;
  EXPECT_THAT(check({"demo"}), IsEmpty());
  EXPECT_FALSE(quiet.contains("check_updates")) << quiet.joined();
}

// Valid but for its length, with or without a stated length: read only up to the limit.
TEST_F(Market, AnAnswerBeyondItsLimitIsNotRead) {
  timings_.update_check_timeout = std::chrono::seconds(60);  // 9 MiB in chunks is slow on a busy machine
  wire();
  // 9 MiB of spaces between brackets makes 9437186 bytes, over the limit of 8388608. Whitespace
  // inside an empty array is valid JSON, so length is the only ground for refusing it.
  std::string const long_answer = "[" + std::string(9u << 20, ' ') + "]";
  for (bool const announced : {true, false}) {
    SCOPED_TRACE(announced ? "with its length" : "chunked");
    // A chunked answer states no length beforehand, so there the limit can only be noticed by
    // counting what arrives. Both forms must end in the same message.
    sim_.set("POST", kBatch, Reply{.body = long_answer, .announce_length = announced});
    test::LogCapture log;
    EXPECT_THAT(check({"demo"}), IsEmpty());
    EXPECT_TRUE(log.contains("[Skills] check_updates 响应解析失败: the answer is longer than 8388608 bytes")) << log.joined();
  }
}

TEST_F(Market, AFailedStatusIsAnsweredOnItsHeadWithoutWaitingForTheBody) {
  // The body would come long after the head and within the time limit: waiting for it would
  // hold the answer for 30 s.
  timings_.update_check_timeout = std::chrono::seconds(60);
  wire();
  sim_.set("POST", kBatch, Reply{.status = 503, .body = "[]", .body_delay = std::chrono::seconds(30)});
  test::LogCapture log;
  auto const started = std::chrono::steady_clock::now();
  EXPECT_THAT(check({"demo"}), IsEmpty());
  // The bound of 15 s lies well under both the 30 s body delay and the 60 s time limit, so waiting
  // for either would fail the test, while a slow machine still has room.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  EXPECT_TRUE(log.contains("[Skills] check_updates 服务端返回 503 Service Unavailable")) << log.joined();
}

// Both skills first get a delivery record that matches their present tree, because a cycle leaves
// alone a skill without one. The failed install of demo must then not keep other from being
// updated.
TEST_F(Market, ACycleInstallsEveryDueSkillOneAfterAnother) {
  std::string const base = sim_.base_url();
  sim_.set("POST", kBatch, Reply{.body = R"([{"id": "new-demo", "name": "demo"}, {"id": "new-other", "name": "other"}])"});
  downloads_.answer_with_zip(base + "/market-api/skills/new-other/download",
                             test::make_zip({test::file_entry("other/SKILL.md", test::skill_md("other", "v2"))}));
  // new-demo has no download: that install fails, and the cycle goes on.
  for (char const* name : {"demo", "other"})
    ASSERT_TRUE(record_delivered(skills_dir_ / name, {tree_digest(skills_dir_ / name).value()}));
  test::LogCapture log;
  testing::internal::CaptureStdout();
  run(auto_update_skills(host_));
  testing::internal::GetCapturedStdout();

  EXPECT_TRUE(log.contains("[Skills] 自动更新：发现 2 个待更新 skill"));
  EXPECT_TRUE(log.contains("[Skills] 自动更新：demo → new-demo"));
  EXPECT_TRUE(log.contains("[Skills] 自动更新：other → new-other"));
  // Progress events carry the market id as task_id, not the skill's name. Only events with "done"
  // set are final, so this gathers one outcome per install and ignores the steps between.
  std::vector<std::string> outcomes;
  for (auto const& e : host_->progress()) {
    if (e["done"].get<bool>()) outcomes.push_back(e["task_id"].get<std::string>() + " " + e["step"].get<std::string>());
  }
  EXPECT_THAT(outcomes, UnorderedElementsAre("new-demo error", "new-other done"));
  EXPECT_EQ(test::read_file(skills_dir_ / "other" / "SKILL.md"), test::skill_md("other", "v2"));
  auto const calls = downloads_.seen();
  ASSERT_EQ(calls.size(), 2u);
  // Nobody signs in during this test, so the flag tells that the download was requested with the
  // credential allowed, not that a token was there to send.
  EXPECT_TRUE(calls[0].with_credential);
}

// Follows one delivered skill through v1 to v5 beside one that was never delivered. An automatic
// update needs the tree on disk to match its delivery record; an install asked for by the user
// does not.
TEST_F(Market, ACycleReplacesOnlySkillsWhoseEveryFileIsAsDelivered) {
  std::string const base = sim_.base_url();
  auto const download = [&](std::string const& id) { return base + "/market-api/skills/" + id + "/download"; };
  auto const other = [](std::string const& v) {
    return test::make_zip({test::file_entry("other/SKILL.md", test::skill_md("other", v)),
                           test::file_entry("other/scripts/run.py", "print('" + v + "')\n")});
  };
  // "other" comes from the market; "demo" was written here and was never delivered.
  for (char const* v : {"v1", "v2", "v3", "v4", "v5"}) downloads_.answer_with_zip(download(v), other(v));
  // demo's download would succeed if it were tried, so demo staying unchanged below can only come
  // from the cycle skipping it.
  downloads_.answer_with_zip(download("new-demo"), test::make_zip({test::file_entry("demo/SKILL.md", test::skill_md("demo", "market"))}));
  // Installing v1 through the normal path is what gives other its delivery record. It replaces the
  // copy written in SetUp, which had none, because this call is not marked as automatic.
  run(install_skill_from_url(host_, "v1", download("v1")));
  std::string const demo_before = test::read_file(skills_dir_ / "demo" / "SKILL.md");

  // Every cycle offers new-demo as well, so demo stays due throughout and has to be passed over
  // each time.
  auto cycle = [&](std::string const& other_id) {
    sim_.set("POST", kBatch, Reply{.body = R"([{"id": "new-demo", "name": "demo"}, {"id": ")" + other_id +
                                              R"(", "name": "other"}])"});
    testing::internal::CaptureStdout();
    run(auto_update_skills(host_));
    testing::internal::GetCapturedStdout();
  };
  test::LogCapture log;
  cycle("v2");
  EXPECT_EQ(test::read_file(skills_dir_ / "other" / "scripts" / "run.py"), "print('v2')\n");
  EXPECT_EQ(test::read_file(skills_dir_ / "demo" / "SKILL.md"), demo_before);
  EXPECT_TRUE(log.contains("[Skills] 自动更新：demo 已在本地修改，自动更新已跳过，可在 Skills 窗口手动更新")) << log.joined();
  EXPECT_FALSE(log.contains("[Skills] 自动更新：demo → new-demo"));

  // Each change of the user's, to a file other than SKILL.md too, keeps the skill out of the
  // cycle; the button still offers the update.
  struct Edit {
    std::string label;
    std::function<void()> apply;
    std::function<void()> undo;
  };
  fs::path const script = skills_dir_ / "other" / "scripts" / "run.py";
  // Each undo must restore exactly the v2 tree, permissions included. Otherwise the next case
  // would start from an already modified skill, and the v4 cycle after the loop would be skipped.
  // The last case shows that the executable bit is part of what is compared, not just names and
  // contents.
  std::vector<Edit> const edits = {
      {"an edited script", [&] { test::write_file(script, "print('mine')\n"); },
       [&] { test::write_file(script, "print('v2')\n"); }},
      {"an added file", [&] { test::write_file(skills_dir_ / "other" / "notes.txt", "mine"); },
       [&] { fs::remove(skills_dir_ / "other" / "notes.txt"); }},
      {"a removed file", [&] { fs::remove(script); }, [&] { test::write_file(script, "print('v2')\n"); }},
      {"a script made executable",
       [&] { fs::permissions(script, fs::perms::owner_exec, fs::perm_options::add); },
       [&] { fs::permissions(script, fs::perms::owner_exec, fs::perm_options::remove); }},
  };
  for (auto const& edit : edits) {
    SCOPED_TRACE(edit.label);
    edit.apply();
    // Taken after the edit, so it holds what the user left behind; for the removed script that is
    // an empty string, and the cycle must not bring the file back.
    std::string const script_now = fs::exists(script) ? test::read_file(script) : "";
    cycle("v3");
    EXPECT_EQ(fs::exists(script) ? test::read_file(script) : "", script_now);
    EXPECT_EQ(test::read_file(skills_dir_ / "other" / "SKILL.md"), test::skill_md("other", "v2"));
    EXPECT_TRUE(log.contains("[Skills] 自动更新：other 已在本地修改，自动更新已跳过，可在 Skills 窗口手动更新"));
    edit.undo();
  }
  // A skipped skill never starts an install, so no progress event may bear the id v3.
  for (auto const& e : host_->progress()) EXPECT_NE(e["task_id"], "v3");
  // The plain check ignores delivery records: demo, which no cycle will touch, is still reported
  // as due, and so is other.
  EXPECT_EQ(check({"demo", "other"}), (std::map<std::string, std::string>{{"demo", "new-demo"}, {"other", "v3"}}));

  // Put back as delivered, it follows the market again.
  cycle("v4");
  EXPECT_EQ(test::read_file(script), "print('v4')\n");

  // An edit made after the check but before the swap is still caught: the install itself looks.
  test::write_file(script, "print('late edit')\n");
  // The last argument marks the install as automatic. It then compares the tree with the record
  // itself and gives the reason for skipping as the task's message, the same text the cycle logs
  // but without the log prefix.
  run(install_skill_from_url(host_, "v5", download("v5"), true));
  EXPECT_EQ(test::read_file(script), "print('late edit')\n");
  EXPECT_EQ(host_->progress().back()["message"], "other 已在本地修改，自动更新已跳过，可在 Skills 窗口手动更新");
  // Asked for by the user, the update replaces the edited skill.
  run(install_skill_from_url(host_, "v5", download("v5")));
  EXPECT_EQ(test::read_file(script), "print('v5')\n");
}

// The first cycle asks and hears that nothing is due; the second runs after both skill folders are
// gone. Neither may log a count of updates found or report progress.
TEST_F(Market, ACycleWithNothingToDoStaysQuiet) {
  sim_.set("POST", kBatch, Reply{.body = "[]"});
  test::LogCapture log;
  testing::internal::CaptureStdout();
  run(auto_update_skills(host_));
  fs::remove_all(skills_dir_ / "demo");
  fs::remove_all(skills_dir_ / "other");
  run(auto_update_skills(host_));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(sim_.requests().size(), 1u);  // the second cycle had no skills to ask about
  EXPECT_FALSE(log.contains("发现")) << log.joined();
  EXPECT_THAT(host_->progress(), IsEmpty());
}

// The fake clock makes a cycle take no time, so E falls 30 s after the start and later instants
// are E + 6 h, E + 12 h and so on. They are counted from E and not from the latest cycle, so a
// late cycle does not shift those after it.
TEST_F(Market, ScheduleRunsOnAGridFromTheFirstCycleAndSkipsMissedInstants) {
  sim_.set("POST", kBatch, Reply{.body = "[]"});
  runtime::FakeClock clock;
  test::LogCapture log;
  testing::internal::CaptureStdout();
  start_skill_auto_update(rt_, host_, clock);
  EXPECT_TRUE(log.contains("[Skills] 初始化 skill 自动更新（启动后 30s + 每 6h）"));

  // Moves the clock and checks the total number of cycles so far, one request each. The loop must
  // be asleep before the clock moves, or the sleep would begin from the later time. Waiting for it
  // to sleep again afterwards means that any surplus cycle has already sent its request when the
  // count is compared.
  auto advance_and_expect = [&](std::chrono::seconds by, std::size_t cycles) {
    ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(20)));
    clock.advance(by);
    if (cycles > sim_.requests().size()) {
      ASSERT_TRUE(sim_.wait_for_requests(cycles));
    }
    ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(20)));
    EXPECT_EQ(sim_.requests().size(), cycles);
  };
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  advance_and_expect(seconds(29), 0);
  advance_and_expect(seconds(1), 1);                    // E, the end of the first cycle
  advance_and_expect(hours(6) - seconds(1), 1);
  advance_and_expect(seconds(1), 2);                    // E + 6 h
  // From E + 6 h the clock jumps over E + 12 h and E + 18 h. Both are past, yet the total rises
  // only from 2 to 3, and the next instant is E + 24 h, not E + 25 h.
  advance_and_expect(hours(13), 3);                     // E + 19 h: one late cycle, no burst
  advance_and_expect(hours(5) - minutes(1), 3);         // the grid goes on at E + 24 h
  advance_and_expect(minutes(1), 4);
  testing::internal::GetCapturedStdout();
  rt_.shutdown();  // the loop sleeps on `clock`, which goes first
}

// An exception from within an install has to become that task's error message and leave the loop
// alive for its next instant. The delivery record is needed for the cycle to attempt the install
// at all.
TEST_F(Market, AThrowingInstallDoesNotEndTheSchedule) {
  std::string const url = sim_.base_url() + "/market-api/skills/new-other/download";
  ASSERT_TRUE(record_delivered(skills_dir_ / "other", {tree_digest(skills_dir_ / "other").value()}));
  sim_.set("POST", kBatch, Reply{.body = R"([{"id": "new-other", "name": "other"}])"});
  test::FakeDownloads::Answer throwing;
  throwing.throws = true;
  downloads_.answers[url] = throwing;
  runtime::FakeClock clock;
  testing::internal::CaptureStdout();
  start_skill_auto_update(rt_, host_, clock);
  ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(20)));
  clock.advance(std::chrono::seconds(30));
  ASSERT_TRUE(host_->wait_for_final("new-other"));
  EXPECT_EQ(host_->progress().back()["message"], "安装失败: std::bad_alloc");

  downloads_.answer_with_zip(url, test::make_zip({test::file_entry("other/SKILL.md", test::skill_md("other", "v2"))}));
  // The final event can arrive before the cycle has ended. Moving the clock only once the loop
  // sleeps again keeps the end of the first cycle at 30 s, so that 6 h more reaches the next
  // instant exactly.
  ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(20)));
  clock.advance(std::chrono::hours(6));
  // Both attempts use the same task id, so the second final event has to be asked for by its
  // count; the first would satisfy a plain wait.
  ASSERT_TRUE(host_->wait_for_final("new-other", 2));
  EXPECT_EQ(host_->progress().back()["step"], "done");
  testing::internal::GetCapturedStdout();
  rt_.shutdown();  // the loop sleeps on `clock`, which goes first
}

class MarketInstall : public Market {
 protected:
  void SetUp() override {
    // Set before the base SetUp, so that the environment built there already uses real downloads.
    // These then reach sim_ over HTTP, where the tests can inspect the headers.
    real_downloads_ = true;
    Market::SetUp();
  }
  std::string download_path(std::string const& hash) { return "/market-api/skills/" + hash + "/download"; }
};

TEST_F(MarketInstall, DownloadsFromTheMarketWithTheTokenOnlyForItsOrigin) {
  std::string const zip = test::make_zip({test::file_entry("fresh/SKILL.md", test::skill_md("fresh")),
                                          test::file_entry("fresh/data.bin", std::string(40000, 'd'))});
  sim_.set("GET", download_path("h1"), Reply{.body = zip, .content_type = "application/zip", .piece_size = 8192});
  sign_in("tok-3");
  ASSERT_TRUE(run(install_skill_cmd(host_, "h1", false)));
  // The command may answer while the install is still under way, so the events are read only after
  // the final one has come.
  ASSERT_TRUE(host_->wait_for_final("h1"));
  auto events = host_->progress();
  EXPECT_EQ(events.back()["step"], "done");
  EXPECT_TRUE(fs::exists(skills_dir_ / "fresh" / "data.bin"));
  // Keeps the percentage of the last downloading event. It must be 99: that step never reports
  // 100, even once the whole archive has arrived.
  std::uint64_t last_pct = 0;
  for (auto const& e : events) {
    if (e["step"] == "downloading") last_pct = e["pct"].get<std::uint64_t>();
  }
  EXPECT_EQ(last_pct, 99u);
  EXPECT_EQ(sim_.requests().back().headers.at("authorization"), "Bearer tok-3");

  // The same market under another host name is another origin.
  std::string const other = "http://localhost:" + sim_.base_url().substr(sim_.base_url().rfind(':') + 1);
  // The token from sign_in is still in place and the same server answers under the same port, so
  // the missing header can only be due to the changed host name.
  run(install_skill_from_url(host_, "h2", other + download_path("h1")));
  EXPECT_EQ(host_->progress().back()["step"], "done");
  EXPECT_EQ(sim_.requests().back().headers.count("authorization"), 0u);
}

TEST_F(MarketInstall, DownloadOutcomes) {
  std::string const zip = test::make_zip({test::file_entry("fresh/SKILL.md", test::skill_md("fresh"))});
  // Without a stated length no percentage can be worked out, so each downloading event says 0.
  // Sending in pieces of 100 bytes makes for several events, which shows that progress is still
  // reported.
  sim_.set("GET", download_path("chunked"),
           Reply{.body = zip, .content_type = "application/zip", .announce_length = false, .piece_size = 100});
  run(install_skill_from_url(host_, "chunked", sim_.base_url() + download_path("chunked")));
  auto const events = host_->progress();
  EXPECT_EQ(events.back()["step"], "done");
  std::size_t downloading = 0;
  for (auto const& e : events) {
    if (e["step"] != "downloading") continue;
    ++downloading;
    EXPECT_EQ(e["pct"], 0);
  }
  EXPECT_GT(downloading, 2u);
  EXPECT_EQ(sim_.requests().back().headers.count("authorization"), 0u);  // nobody signed in

  // No reply is set for this path, and the simulated market answers it with 404.
  run(install_skill_from_url(host_, "missing", sim_.base_url() + download_path("missing")));
  auto const last = host_->progress().back();
  EXPECT_EQ(last["message"], "下载失败: 下载失败: HTTP 404 Not Found");
  EXPECT_EQ(last["name"], "");
}

// Every path under the folder, relative to it, sorted.
std::vector<std::string> folder_listing(fs::path const& folder) {
  std::vector<std::string> out;
  for (auto const& e : fs::recursive_directory_iterator(folder)) out.push_back(fs::relative(e.path(), folder).string());
  // Directory iteration has no defined order, so listings are comparable only once sorted. The dot
  // sorts before letters, which puts the private download folder first, where the test below looks
  // for it by index.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(MarketInstall, TheArchiveIsDownloadedToAPrivateFileInTheSkillsFolderAndGoneAfterwards) {
  test::write_file(skills_dir_ / "fresh" / "SKILL.md", test::skill_md("fresh", "v1"));
  std::string big(600'000, '\0');
  // Scrambles the index so that the bytes do not compress well: index 1 gives 2654435761 >> 13 =
  // 324027, whose low byte is 187. The archive thus stays large enough to arrive in several pieces
  // of 65536 bytes and be observed part-way.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::string const zip = test::make_zip({test::file_entry("fresh/SKILL.md", test::skill_md("fresh", "v2")),
                                          test::file_entry("fresh/data.bin", big)});
  sim_.set("GET", download_path("h1"), Reply{.body = zip, .content_type = "application/zip", .piece_size = 65536});
  // Listed before the leftover folder is planted, so a later match with this list also proves that
  // the leftover was removed.
  std::vector<std::string> const before = folder_listing(skills_dir_);
  // What a run that ended half-way through a download left: gone before this download begins.
  test::write_file(skills_dir_ / ".download.partial-0badc0de" / "package.zip", "half");
  fs::permissions(skills_dir_ / ".download.partial-0badc0de", fs::perms::owner_all, fs::perm_options::replace);

  struct Seen {
    std::vector<std::string> listing;
    fs::perms mode;
    std::uintmax_t size;
  };
  std::vector<Seen> midway;
  // Used as a probe, not to throw: it sees each progress event and returns false every time.
  // Events at 0 and from 99 on are passed over, so that each sample falls while the file is partly
  // written.
  host_->throw_on = [&](common::OrderedJson const& e) {
    if (e["step"] != "downloading" || e["pct"] == 0 || e["pct"] >= 99) return false;
    Seen seen{folder_listing(skills_dir_), {}, 0};
    for (auto const& entry : fs::directory_iterator(skills_dir_)) {
      if (entry.path().filename().string().rfind(".download.", 0) != 0) continue;
      seen.mode = fs::status(entry.path()).permissions();
      seen.size = fs::file_size(entry.path() / "package.zip");
    }
    midway.push_back(std::move(seen));
    return false;
  };
  run(install_skill_from_url(host_, "h1", sim_.base_url() + download_path("h1")));
  // The probe refers to local variables and must sample this one install only, so it is removed
  // before the second download.
  host_->throw_on = nullptr;
  ASSERT_EQ(host_->progress().back()["step"], "done");
  // At least two samples are needed for the comparison of first and last size below to mean
  // anything.
  ASSERT_GE(midway.size(), 2u);
  for (auto const& seen : midway) {
    // The skills as they were, beside one private folder that holds what has come so far.
    ASSERT_EQ(seen.listing.size(), before.size() + 2) << ::testing::PrintToString(seen.listing);
    EXPECT_EQ(seen.listing[0].rfind(".download.partial-", 0), 0u) << seen.listing[0];
    EXPECT_EQ(seen.listing[1], seen.listing[0] + "/package.zip");
    EXPECT_EQ(std::vector<std::string>(seen.listing.begin() + 2, seen.listing.end()), before);
    EXPECT_EQ(seen.mode & fs::perms::all, fs::perms::owner_all);
    EXPECT_GT(seen.size, 0u);
    EXPECT_LT(seen.size, zip.size());
  }
  // The file grows between samples, so pieces are written to disk as they come and not held back
  // until the end.
  EXPECT_LT(midway.front().size, midway.back().size);
  // SKILL.md was there before and is only overwritten, so the new version adds just its data file
  // and the delivery record. The download folder must be gone.
  std::vector<std::string> after = before;
  after.push_back("fresh/data.bin");
  after.push_back(".fresh.delivered");  // the record of the tree as delivered, beside it
  std::sort(after.begin(), after.end());
  EXPECT_EQ(folder_listing(skills_dir_), after);
  EXPECT_EQ(test::read_file(skills_dir_ / "fresh" / "data.bin"), big);

  // A download broken off part-way leaves the skill as it was and no file behind.
  sim_.set("GET", download_path("h2"), Reply{.status = 500, .body = "no"});
  run(install_skill_from_url(host_, "h2", sim_.base_url() + download_path("h2")));
  EXPECT_EQ(host_->progress().back()["message"], "下载失败: 下载失败: HTTP 500 Internal Server Error");
  EXPECT_EQ(folder_listing(skills_dir_), after);
}

class Upload : public Market {
 protected:
  AppResult<common::OrderedJson> upload(std::string const& name) { return run(upload_skill_cmd(name)); }
};

TEST_F(Upload, SendsTheSkillAsOneZipPartAndReturnsTheAnswer) {
  test::write_file(skills_dir_ / "demo" / "scripts" / "run.py", "print(1)");
  sim_.set("POST", kUpload, Reply{.status = 201, .body = R"({"id": "m1", "b": 1, "a": [2]})"});
  sign_in("tok-2");
  test::LogCapture log;
  auto answer = upload("demo");
  ASSERT_TRUE(answer) << answer.error().message();
  // The market's answer is passed on with its keys in the order received: "b" stays ahead of "a".
  EXPECT_EQ(answer->dump(), R"({"id":"m1","b":1,"a":[2]})");

  auto const requests = sim_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer tok-2");
  // The boundary between parts is named in the content type, so the header is needed to take the
  // body apart.
  auto const parts = test::MarketSim::parse_form(requests[0].headers.at("content-type"), requests[0].body);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].name, "file");
  EXPECT_EQ(parts[0].file_name, "demo.zip");
  EXPECT_EQ(parts[0].content_type, "application/zip");
  std::vector<std::string> names;
  for (auto const& [name, content] : test::read_zip(parts[0].content)) names.push_back(name);
  // Paths in the archive begin with the skill's folder name, the same layout the install tests use
  // for their archives.
  EXPECT_THAT(names, UnorderedElementsAre("demo/SKILL.md", "demo/scripts/run.py"));
  EXPECT_TRUE(log.contains("[Skills] Uploading skill 'demo' to market (" + std::to_string(parts[0].content.size()) +
                           " bytes)"));
  EXPECT_TRUE(log.contains("[Skills] Skill 'demo' uploaded to market"));
}

TEST_F(Upload, AnswersOfTheMarket) {
  struct Case {
    Reply reply;
    std::optional<std::string> answer;  // the success value, else:
    std::string failure;
  };
  // With a success status the upload has already taken place, so an unreadable answer becomes an
  // empty object and not an error. With a failure status the text of "detail" is appended only
  // when it is a string; a list, HTML or an answer over the limit leaves the message ending after
  // the status.
  std::vector<Case> const cases = {
      {Reply{.status = 200, .body = "not json"}, "{}", ""},
      {Reply{.status = 200, .body = ""}, "{}", ""},
      // An answer too long to read counts as one that cannot be read.
      {Reply{.status = 201, .body = R"({"id": "x")" + std::string(9u << 20, ' ') + "}"}, "{}", ""},
      {Reply{.status = 400, .body = R"({"detail": "x")" + std::string(9u << 20, ' ') + "}"}, std::nullopt,
       "操作失败: 上传失败（HTTP 400）: "},
      {Reply{.status = 400, .body = R"({"detail": "名称重复"})"}, std::nullopt, "操作失败: 上传失败（HTTP 400）: 名称重复"},
      {Reply{.status = 422, .body = R"({"detail": [{"loc": "file"}]})"}, std::nullopt, "操作失败: 上传失败（HTTP 422）: "},
      {Reply{.status = 502, .body = "<html>bad gateway</html>", .content_type = "text/html"}, std::nullopt,
       "操作失败: 上传失败（HTTP 502）: "},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.failure);
    sim_.set("POST", kUpload, c.reply);
    auto answer = upload("demo");
    if (c.answer) {
      ASSERT_TRUE(answer) << answer.error().message();
      EXPECT_EQ(answer->dump(), *c.answer);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().payload()["type"], "generic");
      EXPECT_EQ(answer.error().message(), c.failure);
    }
  }
}

TEST_F(Upload, OnlyASkillFolderInsideTheSkillsFolder) {
  fs::path const outside = tmp_.path() / "outside";
  // The outside folder has its own SKILL.md, so the cases that lead to it can be refused only for
  // where it lies, not for lacking the file.
  test::write_file(outside / "SKILL.md", "name: x");
  fs::create_directory_symlink(outside, skills_dir_ / "escape");
  test::write_file(skills_dir_ / "env.json", "{}");
  struct Case {
    std::string name;
    std::string failure;
  };
  // Existence is looked at first: "../nope" is reported as not installed although it points
  // outside. Links are followed before the location is judged, so "escape" is refused even though
  // its name lies inside. The empty name stands for the skills folder itself, which is inside but
  // holds no SKILL.md.
  std::vector<Case> const cases = {
      {"nope", "操作失败: Skill 'nope' 本地未安装，无法上传"},
      {"../nope", "操作失败: Skill '../nope' 本地未安装，无法上传"},
      {"../../outside", "操作失败: 非法路径：目标不在 skills 目录内"},
      {outside.string(), "操作失败: 非法路径：目标不在 skills 目录内"},
      {"escape", "操作失败: 非法路径：目标不在 skills 目录内"},
      {"", "操作失败: Skill '' 缺少 SKILL.md，无法上传"},
      {"env.json", "操作失败: Skill 'env.json' 缺少 SKILL.md，无法上传"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = upload(c.name);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), c.failure);
  }
  // All these refusals come before anything is sent.
  EXPECT_THAT(sim_.requests(), IsEmpty());
}

// Unlike the update check, an upload reports a failed connection to the caller. Only the start of
// the message is compared, since the remainder comes from the failed connection and may vary.
TEST_F(Upload, AMarketThatCannotBeReached) {
  {
    test::MarketSim closed;  // a port that was open a moment ago
    set_api_base(closed.base_url());
  }
  auto answer = upload("demo");
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error().message(), HasSubstr("操作失败: 上传请求失败: "));
}

}  // namespace
}  // namespace norvel::skills
