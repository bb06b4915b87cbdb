// The sandbox's page commands: their answers, failure texts and "ace-started" events.
#include "sandbox_fixture.hpp"

#include "sandbox/commands.hpp"

#include <gmock/gmock.h>

namespace norvel::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace cmd = sandbox::commands;
using nlohmann::json;

// Flattens a reply to one string so that a test can compare success and failure alike: compact
// JSON on success, "ERR:" and the message on failure. A reply that is itself a string therefore
// shows up with its JSON quotes.
std::string text(cmd::CommandReply const& r) { return r ? common::to_compact_text(*r) : "ERR:" + r.error().message; }

// Fixture that points the commands' application folders at the test's own tree. The runtimes and
// config folders exist, while the skills folder is named but not created, so tests can see how a
// missing folder is treated.
class CommandsTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    runtimes = make_tree("runtimes", 0, 0);
    config = make_tree("config-dir", 0, 0);
    // The order is runtimes, skills, configuration, and the rows of get_default_security_dirs come
    // back in the same order. The lambdas hold this and read the members when called.
    cmd::set_app_folder_sources({[this]() -> Result<fs::path> { return runtimes; },
                                 [this]() -> Result<fs::path> { return root() / "no-skills"; },
                                 [this]() -> std::optional<fs::path> { return config; }});
  }
  void TearDown() override {
    // The sources capture the fixture, so they are cleared before it goes away; a later call would
    // otherwise reach a destroyed object.
    cmd::set_app_folder_sources({});
    SandboxTest::TearDown();
  }
  fs::path runtimes, config;
};

TEST_F(CommandsTest, RepliesThatNeedNoGrantWork) {
  EXPECT_EQ(text(cmd::setup_flow_aces("f", {})), R"({"flow_id":"f","status":"no_folders"})");
  // Each of the three items is dropped for its own reason: not an object, a path that is not a
  // string, and a folder whose only mentioned right is turned off. With none left, the answer is
  // the same as for an empty list.
  EXPECT_EQ(text(cmd::setup_flow_aces("f", {json(1), json{{"path", 2}}, json{{"path", "/x"}, {"read", false}}})),
            R"({"flow_id":"f","status":"no_folders"})");
  EXPECT_EQ(text(cmd::get_sandbox_status()), R"({"flow_count":0,"flows":{}})");
  EXPECT_EQ(text(cmd::get_workdir_ace_progress("/no/task")), "ERR:No active task");
  // Cleaning up a folder that has no record is a success and not an error, so the page may repeat
  // a clean-up.
  EXPECT_EQ(text(cmd::cleanup_system_ace_manual("/not/in/store")), R"("Cleared successfully")");
  EXPECT_EQ(text(cmd::cleanup_workdir_ace_manual((root() / "nothing").string())), R"("Cleaned successfully")");
  EXPECT_EQ(text(cmd::cancel_ace_task("/no/task")), "false");
  EXPECT_EQ(text(cmd::cleanup_all_system_aces()), R"({"cleaned_count":0,"message":"已清理 0 个系统目录的 ACE 缓存"})");
  EXPECT_EQ(text(cmd::cleanup_all_workdir_aces()), R"({"cleaned_count":0,"message":"已清理 0 个工作目录的沙箱权限"})");
  // The skills folder is left out because it does not exist, while get_default_security_dirs still
  // lists it with exists set to false.
  EXPECT_EQ(text(cmd::get_system_dirs()), json::array({runtimes.string(), config.string()}).dump());
  EXPECT_EQ(text(cmd::start_ace_progress_emitter()), "null");
  // None of the commands above started a grant task, so the page must not have been told of one.
  EXPECT_TRUE(events->named("ace-started").empty());
}

TEST_F(CommandsTest, DefaultSecurityFoldersListEveryKnownRow) {
  auto const answer = cmd::get_default_security_dirs();
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->size(), 3u);
  // The row is compared as whole text, so the order of its fields is checked along with their
  // values.
  EXPECT_EQ(common::to_compact_text((*answer)[1]),
            R"({"path":")" + (root() / "no-skills").string() +
                R"(","label":"Skills 目录","description":"内置 Skill 脚本，AI 调用工具时需要读取和执行","read":true,"write":false,"execute":true,"exists":false})");
  EXPECT_EQ((*answer)[0].at("label"), "运行时环境");
  EXPECT_EQ((*answer)[0].at("exists"), true);
  EXPECT_EQ((*answer)[2].at("label"), "应用数据目录");
  EXPECT_EQ((*answer)[2].at("write"), true);
  EXPECT_EQ((*answer)[2].at("execute"), true);

  // Two sources fail and the third has no value. Each one just loses its row, and the commands
  // answer with an empty list instead of passing the error on.
  cmd::set_app_folder_sources({[]() -> Result<fs::path> { return fail("Failed to get exe directory"); },
                               []() -> Result<fs::path> { return fail("Failed to get exe directory"); },
                               []() -> std::optional<fs::path> { return std::nullopt; }});
  EXPECT_EQ(text(cmd::get_default_security_dirs()), "[]");
  EXPECT_EQ(text(cmd::get_system_dirs()), "[]");
}

TEST_F(CommandsTest, FlowRegistryCommands) {
  fs::path const work = root() / "flows" / "new-work";
  // Neither flows nor new-work exists yet, so the command has to create the parent as well. The
  // expected text is built with json, which sorts its keys, so the reply must have its keys in
  // alphabetical order.
  EXPECT_EQ(text(cmd::set_flow_sandbox("F1", work.string())),
            json({{"enabled", true}, {"flow_id", "F1"}, {"work_dir", work.string()}}).dump());
  EXPECT_TRUE(fs::is_directory(work));
  EXPECT_EQ(text(cmd::get_sandbox_status()), json({{"flow_count", 1}, {"flows", {{"F1", work.string()}}}}).dump());

  write_text(root() / "plain-file", "x");
  // A path below a regular file cannot be created whatever rights the test runs with, which makes
  // this failure dependable.
  fs::path const impossible = root() / "plain-file" / "work";
  auto refused = cmd::set_flow_sandbox("F2", impossible.string());
  ASSERT_FALSE(refused);
  // Only the start is compared, since what follows the last colon is the reason for the failed
  // creation.
  EXPECT_THAT(refused.error().message,
              StartsWith("设置沙箱失败: 沙箱初始化失败: 无法创建工作目录 " + impossible.string() + ": "));
  // The refused flow must not be registered: F2 is missing and F1 is unchanged.
  EXPECT_EQ(text(cmd::get_sandbox_status()), json({{"flow_count", 1}, {"flows", {{"F1", work.string()}}}}).dump());

  EXPECT_EQ(text(cmd::remove_flow_sandbox("F1")), R"("flow F1 的沙箱移除已启动")");
  EXPECT_EQ(text(cmd::remove_flow_sandbox("unknown")), R"("flow unknown 的沙箱移除已启动")");
  // The flow leaves the registry by the time the command replies, with no wait for the clean-up
  // task.
  EXPECT_EQ(text(cmd::get_sandbox_status()), R"({"flow_count":0,"flows":{}})");
  auto const started = events->named("ace-started");
  // Each removal announces a task, the one for an unknown flow included. Setting a flow's sandbox
  // announces none.
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(common::to_compact_text(started[0].second), R"({"flow_id":"F1","workdir":"flow:F1"})");
  // The reply comes before the background work ends, so the test waits until the record of the
  // last removal is gone.
  ASSERT_TRUE(eventually([] { return !sandbox::get_progress_entry("flow:unknown"); }));
}

TEST_F(CommandsTest, WorkFolderSetUpProgressAndListing) {
  fs::path const work = make_tree("work", 1, 0);
  // Holds the grant at f0, so the task is sure to be still running for the second request and the
  // progress query.
  acl->hold_at("f0");
  // The trailing slash makes this text differ from the folder key. Replies and events repeat the
  // text as given, while progress and listing use the key.
  std::string const given = work.string() + "/";
  EXPECT_EQ(text(cmd::setup_workdir_ace(given)), json({{"status", "in_progress"}, {"workdir", given}}).dump());
  ASSERT_TRUE(acl->wait_held());
  EXPECT_EQ(text(cmd::setup_workdir_ace(given)), json({{"status", "in_progress"}, {"workdir", given}}).dump());
  auto const started = events->named("ace-started");
  // The second request finds the task still running and is announced again, so the page can get
  // more than one event for the same work.
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(common::to_compact_text(started[1].second), json({{"workdir", given}}).dump());
  // The folder as the page gave it finds the task under its folder key.
  auto progress = cmd::get_workdir_ace_progress(given);
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->at("workdir"), sandbox::normalize_dir_key(work));
  // The folder and its f0 make two entries.
  EXPECT_EQ(progress->at("total"), 2);
  acl->open();
  ASSERT_TRUE(eventually([&] { return cmd::get_workdir_ace_progress(given) && cmd::get_workdir_ace_progress(given)->at("done") == true; }));
  EXPECT_EQ(text(cmd::setup_workdir_ace(given)), json({{"status", "cache_hit"}, {"workdir", given}}).dump());

  auto const listed = cmd::list_workdir_aces();
  // Each listed item is a pair: the folder key first, then an object with the details.
  ASSERT_TRUE(listed && listed->size() == 1u);
  EXPECT_EQ((*listed)[0][0], sandbox::normalize_dir_key(work));
  std::vector<std::string> keys;
  for (auto const& [k, v] : (*listed)[0][1].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"file_count", "profile_name", "set_time", "sid_hex"}));
  EXPECT_EQ(text(cmd::cleanup_all_workdir_aces()), R"({"cleaned_count":1,"message":"已清理 1 个工作目录的沙箱权限"})");
  // The listing is empty as soon as the clean-up has replied, so no wait is needed here.
  EXPECT_EQ(text(cmd::list_workdir_aces()), "[]");
}

TEST_F(CommandsTest, SystemAndFlowSetUpStartTasksAndAnnounceThem) {
  EXPECT_EQ(text(cmd::setup_system_aces({})), R"({"status":"in_progress"})");
  // The grant runs in the background and the cache can answer only after it has ended, so the wait
  // has to come before the next request.
  ASSERT_TRUE(eventually([] { return sandbox::get_progress_entry("__system__") && sandbox::get_progress_entry("__system__")->done; }));
  EXPECT_EQ(text(cmd::setup_system_aces({})), R"({"status":"cache_hit"})");
  auto const listed = cmd::list_system_aces();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);  // runtimes and configuration; the skills folder does not exist
  // An extra folder that does not exist adds nothing to grant, so the stored entry still satisfies
  // the request.
  EXPECT_EQ(text(cmd::setup_system_aces({(root() / "missing").string()})), R"({"status":"cache_hit"})");

  fs::path const docs = make_tree("docs", 1, 0);
  // The folder names no rights at all. It is still accepted, and the listing below shows it with a
  // single right, whereas an explicit "read": false in an earlier test drops the folder.
  EXPECT_EQ(text(cmd::setup_flow_aces("F9", {json{{"path", docs.string()}}})), R"({"flow_id":"F9","status":"in_progress"})");
  ASSERT_TRUE(eventually([] { return sandbox::get_progress_entry("flow:F9") && sandbox::get_progress_entry("flow:F9")->done; }));
  EXPECT_EQ(text(cmd::setup_flow_aces("F9", {json{{"path", docs.string()}}})), R"({"flow_id":"F9","status":"cache_hit"})");
  auto const flows = cmd::list_flow_aces();
  ASSERT_TRUE(flows && flows->size() == 1u);
  EXPECT_EQ((*flows)[0][1].at("folders").dump(), json::array({{{"access_mask", 0x80000000u}, {"path", docs.string()}}}).dump());
  EXPECT_EQ(text(cmd::cleanup_flow_aces("F9")), R"("flow F9 的 ACE 清理已启动")");
  // The clean-up reports under the same key as the grant, "flow:F9", and the flow may only be
  // missing from the list once that work is done.
  ASSERT_TRUE(eventually([] { return sandbox::get_progress_entry("flow:F9") && sandbox::get_progress_entry("flow:F9")->done; }));
  EXPECT_EQ(text(cmd::list_flow_aces()), "[]");

  std::vector<std::string> payloads;
  for (auto const& [name, payload] : events->named("ace-started")) payloads.push_back(common::to_compact_text(payload));
  // Six requests give three events. The three cache hits announce nothing, and the clean-up sends
  // the same payload as the flow's set-up, so the payload alone does not tell the two apart.
  EXPECT_EQ(payloads, (std::vector<std::string>{R"({"workdir":"__system__"})", R"({"flow_id":"F9","workdir":"flow:F9"})",
                                                R"({"flow_id":"F9","workdir":"flow:F9"})"}));
}

}  // namespace
}  // namespace norvel::test
