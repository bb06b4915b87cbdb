// The commands of the skills, the file-monitor plugin and the sandbox, called by a page through the
// command table: each answers with its own body and in its row's error form (a bare text for the
// plugin and sandbox rows, the AppError object for the skills rows).
#include "integration/app/app_fixture.hpp"

#include <gmock/gmock.h>

#include <functional>

namespace norvel::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Calls the program's commands through a page connection and holds each reply against a table of
// expectations. A row carries a command, its arguments and a check that gets the whole reply, so
// one table can cover both successes and errors; the factories below build the common checks and
// run_cases sends the rows in order. The rows share the state of one running program, so their
// order matters: a flow's sandbox is set before the status row counts it, and cleaned up and
// removed at the end.
struct Case {
  std::string cmd;
  json args;
  std::function<void(json const& reply)> check;
};

// The expected value is captured by copy because the check runs long after this call has returned.
// Equality is exact, so an additional member in an object fails the row.
std::function<void(json const&)> value_is(json expected) {
  return [expected](json const& r) { EXPECT_EQ(r["value"], expected) << r.dump(); };
}
std::function<void(json const&)> value_kind(json::value_t kind) {
  return [kind](json const& r) { EXPECT_EQ(r["value"].type(), kind) << r.dump(); };
}
// Only the start is compared, which leaves room for a varying tail such as the cause after "请求失败:
// ".
std::function<void(json const&)> text_error(std::string prefix) {
  return [prefix](json const& r) {
    EXPECT_EQ(r["ok"], false) << r.dump();
    // Stops before the conversion below, which throws on anything but a string. The ASSERT leaves
    // only this check, so the later rows still run.
    ASSERT_TRUE(r["error"].is_string()) << r.dump();
    EXPECT_THAT(r["error"].get<std::string>(), StartsWith(prefix));
  };
}
// Compares the whole error object: the message must match to the last character and no further
// field may appear.
std::function<void(json const&)> app_error(std::string message) {
  return [message](json const& r) {
    EXPECT_EQ(r["ok"], false) << r.dump();
    EXPECT_EQ(r["error"], (json{{"message", message}, {"type", "generic"}})) << r.dump();
  };
}
// Rows that may fail for reasons of the machine still answer in their row's form.
std::function<void(json const&)> text_form(std::function<void(json const&)> on_success) {
  // A success goes to on_success; otherwise only the type of the error is checked, not its
  // wording. With an empty on_success, every successful reply passes.
  return [on_success](json const& r) {
    if (r["ok"] == true) return on_success(r);
    EXPECT_TRUE(r["error"].is_string()) << r.dump();
  };
}

void run_cases(PageClient& page, std::vector<Case> const& cases) {
  for (auto const& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto reply = page.invoke(c.cmd, c.args);
    // A reply without "ok" ends the remaining rows of this table, but the calling test goes on
    // after it.
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    // The reply is not const here, so reading "error" from a success adds a null member instead of
    // failing, and the check then sees that member too.
    if (reply["error"].is_string()) {
      // Catches a command that answers with the not-implemented text even where its row would
      // accept any text, as the text_form rows do.
      EXPECT_THAT(reply["error"].get<std::string>(), ::testing::Not(StartsWith("功能尚未实现")));
    }
    c.check(reply);
  }
}

TEST_F(AppTest, SkillsPluginAndSandboxCommandsRunTheirBodies) {
  auto& page = start();
  // Before anyone signs in, the plugin has no user to keep configurations for.
  run_cases(page, {{"list_monitor_configs", json::object(), text_error("用户未登录")}});
  // Must follow the signed-out row above and precede everything that works with monitor
  // configurations.
  ASSERT_EQ(page.invoke("set_current_user", {{"userId", "u-cmd"}, {"natsSecret", ""}})["ok"], true);
  // Listening starts before the table because its last two rows already cause announcements that
  // are counted further down.
  ASSERT_TRUE(page.listen("ace-started")["ok"]);

  fs::path const work = home_ / "work";
  fs::path const sys = home_ / "sys";
  fs::create_directories(work);
  fs::create_directories(sys);
  std::string const ghost = "no-such-skill-app-it";
  auto security_row = [](json const& r) {
    // An empty array passes, since the loop then has nothing to look at; rows may hold more keys
    // than these seven.
    ASSERT_TRUE(r["value"].is_array()) << r.dump();
    for (auto const& row : r["value"]) {
      for (auto key : {"path", "label", "description", "read", "write", "execute", "exists"})
        EXPECT_TRUE(row.contains(key)) << row.dump();
    }
  };
  // The monitor counts are zero because no configuration is created until later in the test. Rows
  // with a wrongly typed argument, such as the 5 among the "dirs", expect the refusal to name that
  // argument.
  run_cases(page, {
      {"list_local_skills_cmd", json::object(), value_kind(json::value_t::array)},
      {"uninstall_skill_cmd", {{"name", ghost}}, app_error("操作失败: Skill '" + ghost + "' 不存在")},
      {"upload_skill_cmd", {{"name", ghost}},
       [](json const& r) { EXPECT_EQ(r["error"]["type"], "generic") << r.dump(); }},
      {"check_skill_updates_cmd", {{"names", json::array({ghost})}}, value_is(json::object())},
      {"install_skill_cmd", {{"hash", "0123abcd"}, {"openWindow", "no"}},
       text_error("invalid args `openWindow` for command `install_skill_cmd`")},

      {"get_plugin_info", json::object(),
       [](json const& r) {
         for (auto key : {"name", "display_name", "description", "version"})
           EXPECT_TRUE(r["value"][key].is_string()) << r.dump();
       }},
      {"get_monitor_status", json::object(),
       value_is({{"total_configs", 0}, {"enabled_configs", 0}, {"active_monitors", 0}, {"is_monitoring", false}})},
      {"toggle_config_enabled", {{"id", "missing"}, {"enabled", true}}, text_error("配置不存在: missing")},
      {"fetch_available_flows", json::object(), text_error("请求失败: ")},
      {"auto_start_monitors_if_logged_in", json::object(), value_kind(json::value_t::object)},

      {"get_workdir_ace_progress", {{"workdir", "/no/such/task"}}, text_error("No active task")},
      {"cancel_ace_task", {{"workdir", "/no/such/task"}}, value_is(false)},
      {"setup_flow_aces", {{"flowId", "flow-empty"}, {"folders", json::array()}},
       value_is({{"status", "no_folders"}, {"flow_id", "flow-empty"}})},
      {"setup_system_aces", {{"dirs", json::array({sys.string(), 5})}},
       text_error("invalid args `dirs` for command `setup_system_aces`")},
      {"set_flow_sandbox", {{"flowId", "flow-app"}, {"workDir", (home_ / "flow-work").string()}},
       value_is({{"enabled", true}, {"flow_id", "flow-app"}, {"work_dir", (home_ / "flow-work").string()}})},
      {"get_sandbox_status", json::object(),
       value_is({{"flow_count", 1}, {"flows", {{"flow-app", (home_ / "flow-work").string()}}}})},
      {"get_system_dirs", json::object(),
       [&](json const& r) { EXPECT_THAT(r["value"].dump(), HasSubstr(json((home_ / "runtimes").string()).dump())); }},
      {"get_default_security_dirs", json::object(), text_form(security_row)},
      {"list_workdir_aces", json::object(), text_form([](json const&) {})},
      {"list_system_aces", json::object(), text_form([](json const&) {})},
      {"list_flow_aces", json::object(), text_form([](json const&) {})},
      {"cleanup_all_system_aces", json::object(),
       value_is({{"cleaned_count", 0}, {"message", "已清理 0 个系统目录的 ACE 缓存"}})},
      {"cleanup_all_workdir_aces", json::object(),
       value_is({{"cleaned_count", 0}, {"message", "已清理 0 个工作目录的沙箱权限"}})},
      {"cleanup_system_ace_manual", {{"dirKey", sys.string()}}, value_is("Cleared successfully")},
      {"cleanup_workdir_ace_manual", {{"workdir", (home_ / "never-granted").string()}}, text_form([](json const&) {})},
      {"start_ace_progress_emitter", json::object(), value_is(nullptr)},
      {"cleanup_flow_aces", {{"flowId", "flow-app"}}, value_is("flow flow-app 的 ACE 清理已启动")},
      {"remove_flow_sandbox", {{"flowId", "flow-app"}}, value_is("flow flow-app 的沙箱移除已启动")},
  });

  // A grant of a folder not granted before starts in the background and is announced to the
  // pages (after the announcements of the flow clean-ups above).
  auto setup = page.invoke("setup_workdir_ace", {{"workdir", work.string()}});
  // The answer comes while the grant is still in progress; the test waits for its announcement,
  // not for its end.
  EXPECT_EQ(setup["value"], (json{{"status", "in_progress"}, {"workdir", work.string()}})) << setup.dump();
  std::vector<json> announced;
  // Two announcements belong to the flow clean-up and removal, the third to the folder. On a
  // timeout the loop ends early, so the comparison below fails and shows what did arrive.
  while (announced.size() < 3) {
    auto event = page.next_event("ace-started", 10s);
    if (!event) break;
    announced.push_back(*event);
  }
  EXPECT_EQ(announced, (std::vector<json>{{{"flow_id", "flow-app"}, {"workdir", "flow:flow-app"}},
                                          {{"flow_id", "flow-app"}, {"workdir", "flow:flow-app"}},
                                          {{"workdir", work.string()}}}));

  // A monitor configuration's life through the plugin's store.
  json request = {{"name", "Inbox"},      {"monitor_path", work.string()}, {"file_types", json::array({"pdf"})},
                  {"flow_id", "flow-1"},  {"flow_type", "workflow"},       {"enabled", false},
                  {"variable_name", "file"}};
  auto created = page.invoke("create_monitor_config", {{"request", request}});
  ASSERT_EQ(created["ok"], true) << created.dump();
  std::string const id = created["value"]["id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(created["value"]["name"], "Inbox");
  auto listed = page.invoke("list_monitor_configs");
  // Guards the index below, and shows that enabling the missing configuration earlier did not
  // create one.
  ASSERT_EQ(listed["value"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["value"][0]["id"], id);

  request["name"] = "Inbox 2";
  auto updated = page.invoke("update_monitor_config", {{"id", id}, {"request", request}});
  EXPECT_EQ(updated["value"]["name"], "Inbox 2") << updated.dump();
  // Works on a copy, so only the name is absent and the refusal can have no other cause.
  json unnamed = request;
  unnamed.erase("name");
  EXPECT_THAT(page.invoke("create_monitor_config", {{"request", unnamed}})["error"].get<std::string>(),
              StartsWith("invalid args `request` for command `create_monitor_config`: "));

  auto deleted = page.invoke("delete_monitor_config", {{"id", id}});
  EXPECT_EQ(deleted["ok"], true) << deleted.dump();
  // The key is tested first because reading a missing one from this non-const reply would insert
  // null and pass.
  EXPECT_TRUE(deleted.contains("value") && deleted["value"].is_null()) << deleted.dump();
  // The deleted configuration was the only one, so an empty list also proves that the refused
  // unnamed request stored nothing.
  EXPECT_EQ(page.invoke("list_monitor_configs")["value"], json::array());
}

}  // namespace
}  // namespace norvel::test
