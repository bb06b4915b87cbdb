/*
 * Runs the plugin commands against a real file and real pollers, with the clock and console faked.
 * A test signs a user in, runs a command's coroutine to its end, then checks the returned value,
 * the console lines and the stored file against each other. The file is what survives between
 * commands, while the manager slot in the shared plugin holds the running pollers, so several
 * tests check that the two may differ: a record can be stored as enabled with nothing running.
 * Where a test needs records without the start that the create command brings, it writes them
 * through the store's create_config.
 */
#include "plugins/commands.hpp"

#include "common/json_writer.hpp"
#include "plugins/file_monitor/config_store.hpp"
#include "runtime/task.hpp"
#include "unit/plugins/plugin_fixture.hpp"

#include <gtest/gtest.h>

namespace norvel::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::file_text;

// Compares as text so that the order of the keys is checked along with the values.
std::string json(MonitorStatus const& s) {
  return common::to_compact_text(common::OrderedJson(s));
}

class PluginCommands : public test::PluginFixture {
 protected:
  // A failed command is reported here and gives an empty status, so the calling test goes on
  // without reading a missing value. ASSERT_TRUE can't be used, as it needs a function returning
  // void.
  MonitorStatus status() {
    auto s = run(get_monitor_status(plugin()));
    EXPECT_TRUE(s) << s.error().message;
    return s ? *s : MonitorStatus{};
  }
  // Looks at the pointer itself, because a status with zero active monitors doesn't tell whether a
  // manager was made.
  bool slot_filled() { return plugin()->plugin.monitor_manager.manager != nullptr; }
  common::MonitorConfig create(common::CreateMonitorConfigRequest r) {
    auto c = run(create_monitor_config(plugin(), std::move(r)));
    EXPECT_TRUE(c) << c.error().message;
    return c ? *c : common::MonitorConfig{};
  }
  // The path must be spelled just as the configuration had it, since the whole line is compared.
  std::string stop_line(fs::path const& p) {
    return "[Monitor] 已停止轮询监控目录: '" + p.string() + "'";
  }
};

TEST_F(PluginCommands, EveryCommandButInfoRefusesWhenNobodyIsSignedIn) {
  // Generic because the commands return different result types. A failed ASSERT_FALSE leaves only
  // this lambda, so the commands after it are still checked.
  auto const expect_refused = [](auto const& r) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "用户未登录");
  };
  expect_refused(run(list_monitor_configs(plugin())));
  expect_refused(run(get_monitor_status(plugin())));
  expect_refused(run(create_monitor_config(plugin(), request("a", folder("in")))));
  // No record has this id, so getting the sign-in message shows that the user is checked before
  // the record is looked up.
  expect_refused(run(update_monitor_config(plugin(), "id", {})));
  expect_refused(run(delete_monitor_config(plugin(), "id")));
  expect_refused(run(toggle_config_enabled(plugin(), "id", true)));
  expect_refused(run(auto_start_monitors_if_logged_in(plugin())));
  // The loader supplies a base URL, so the refusal can't come from a missing address.
  expect_refused(run(fetch_available_flows([] {
    return common::AppConfig{std::nullopt, "http://127.0.0.1:9"};
  })));

  // Of the commands above, auto-start alone writes to the console, and the refused create leaves
  // no folder behind.
  EXPECT_EQ(console_.out_lines(),
            std::vector<std::string>{"[FileMonitor] 用户未登录，跳过自动启动监控"});
  EXPECT_FALSE(fs::exists(config_folder()));
  EXPECT_FALSE(slot_filled());
}

TEST_F(PluginCommands, PluginInfoIsFixed) {
  std::string const expected =
      R"({"name":"file_monitor","display_name":"文件监控","description":"监控指定文件夹，自动处理新文件并调用Flow执行",)"
      R"("version":"1.0.0","status":"Stopped"})";
  EXPECT_EQ(common::to_compact_text(common::OrderedJson(run(get_plugin_info(plugin())))), expected);
  // The second half has an enabled poller started, and the text must still say "Stopped": the
  // status in the info doesn't follow the pollers.
  sign_in("u1");
  create(request("a", folder("in")));
  EXPECT_EQ(common::to_compact_text(common::OrderedJson(run(get_plugin_info(plugin())))), expected);
}

TEST_F(PluginCommands, SignedInWithoutAFileListsNothingAndCountsZero) {
  sign_in("u1");
  auto list = run(list_monitor_configs(plugin()));
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(json(status()),
            R"({"total_configs":0,"enabled_configs":0,"active_monitors":0,"is_monitoring":false})");

  auto started = run(auto_start_monitors_if_logged_in(plugin()));
  ASSERT_TRUE(started);
  EXPECT_EQ(json(*started),
            R"({"total_configs":0,"enabled_configs":0,"active_monitors":0,"is_monitoring":false})");
  EXPECT_EQ(console_.out_lines(),
            (std::vector<std::string>{"[FileMonitor] 用户已登录，自动启动所有已启用的监控",
                                      "[FileMonitor] 没有已启用的配置需要启动"}));
  // With no enabled record, auto-start succeeds without making a manager.
  EXPECT_FALSE(slot_filled());
}

TEST_F(PluginCommands, CreatingADisabledConfigurationOnlyStoresIt) {
  sign_in("u1");
  // The empty name would fail validation when a poller starts. A disabled record is stored without
  // that check.
  auto c = create(request("", folder("in"), false));
  EXPECT_EQ(c.created_at, c.updated_at);
  EXPECT_TRUE(console_.out_lines().empty());
  EXPECT_FALSE(slot_filled());
  auto list = run(list_monitor_configs(plugin()));
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, std::vector<common::MonitorConfig>{c});
  EXPECT_EQ(json(status()),
            R"({"total_configs":1,"enabled_configs":0,"active_monitors":0,"is_monitoring":false})");
}

TEST_F(PluginCommands, CreatingAnEnabledConfigurationStartsItsPoller) {
  sign_in("u1");
  auto in = folder("in");
  // Written before the poller starts, so it belongs to the initial files and gives the count of 1
  // below.
  test::write_text(in / "old.txt", "x");
  auto c = create(request("a", in));
  // The create command may return before the poller has written its line, so the exact list is
  // compared only once that line is there.
  ASSERT_TRUE(console_.wait_for_out("[Monitor] 轮询线程启动: " + in.string()));
  EXPECT_EQ(
      console_.out_lines(),
      (std::vector<std::string>{"[FileMonitor] 新增配置已启用，立即启动监控: " + c.id,
                                "[Monitor] 初始化监控目录 '" + in.string() + "'，发现 1 个初始文件",
                                "[Monitor] 轮询线程启动: " + in.string()}));
  EXPECT_EQ(json(status()),
            R"({"total_configs":1,"enabled_configs":1,"active_monitors":1,"is_monitoring":true})");
}

// Storing comes before starting, so the create command can return an error and still leave its
// record in the file. The two failures are a missing base URL and an empty name.
TEST_F(PluginCommands, AnEnabledConfigurationThatCannotStartStaysStored) {
  sign_in("u1");
  api_base_.reset();
  auto no_base = run(create_monitor_config(plugin(), request("b", folder("in"))));
  ASSERT_FALSE(no_base);
  EXPECT_EQ(no_base.error().message, "未配置API服务地址，请先在设置中配置");
  EXPECT_FALSE(slot_filled());

  // With the address back, the start gets as far as the validation, which refuses the empty name.
  api_base_ = "http://127.0.0.1:9";
  auto bad = run(create_monitor_config(plugin(), request("", folder("in"))));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "配置名称不能为空");

  auto list = run(list_monitor_configs(plugin()));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_TRUE((*list)[0].enabled && (*list)[1].enabled);
  // The two enabled records are counted from what is stored, and the zero from what runs.
  EXPECT_EQ(json(status()),
            R"({"total_configs":2,"enabled_configs":2,"active_monitors":0,"is_monitoring":false})");
}

TEST_F(PluginCommands, NoManagerIsMadeWithoutAnApiBaseUrl) {
  api_base_.reset();
  sign_in("u1");
  // Creating a disabled record needs no base URL, so this succeeds and leaves something to toggle.
  create(request("a", folder("in"), false));
  auto r = run(
      toggle_config_enabled(plugin(), run(list_monitor_configs(plugin())).value().at(0).id, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "未配置API服务地址，请先在设置中配置");
  auto started = run(auto_start_monitors_if_logged_in(plugin()));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "未配置API服务地址，请先在设置中配置");
  EXPECT_FALSE(slot_filled());
}

TEST_F(PluginCommands, DeleteStopsThePollerFirst) {
  sign_in("u1");
  auto in = folder("in");
  auto c = create(request("a", in));
  // Kept to show that neither of the two refused deletes below changes a byte.
  std::string const before = file_text(user_file("u1"));

  auto unknown = run(delete_monitor_config(plugin(), "nope"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "配置不存在");
  EXPECT_EQ(file_text(user_file("u1")), before);

  // The order inside the command shows here: the poller is stopped first and the sign-in is
  // checked after, so a refused delete still ends the polling.
  sign_out();
  auto signed_out = run(delete_monitor_config(plugin(), c.id));
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().message, "用户未登录");
  EXPECT_EQ(console_.count_out(stop_line(in)), 1u)
      << "the poller is stopped although the record stays";
  EXPECT_EQ(file_text(user_file("u1")), before);

  sign_in("u1");
  EXPECT_EQ(status().active_monitors, 0u);
  // The poller is already gone by now, and deleting the record must work without one. The last
  // delete leaves an empty list, not a missing file.
  ASSERT_TRUE(run(delete_monitor_config(plugin(), c.id)));
  EXPECT_EQ(file_text(user_file("u1")), "[]");
}

TEST_F(PluginCommands, ToggleStartsAndStopsWithoutTouchingUpdatedAt) {
  sign_in("u1");
  auto in = folder("in");
  auto c = create(request("a", in, false));

  auto unknown = run(toggle_config_enabled(plugin(), "nope", true));
  ASSERT_FALSE(unknown);
  // This message carries the id, unlike the one from update and delete.
  EXPECT_EQ(unknown.error().message, "配置不存在: nope");

  // Switching off what is already off succeeds and makes no manager.
  auto off = run(toggle_config_enabled(plugin(), c.id, false));
  ASSERT_TRUE(off);
  EXPECT_EQ(json(*off),
            R"({"total_configs":1,"enabled_configs":0,"active_monitors":0,"is_monitoring":false})");
  EXPECT_FALSE(slot_filled());

  // Moves the clock so that a new stamp would show: updated_at would then be ten seconds later
  // than the one from the creation.
  clock_.advance(10s);
  auto on = run(toggle_config_enabled(plugin(), c.id, true));
  ASSERT_TRUE(on);
  EXPECT_EQ(json(*on),
            R"({"total_configs":1,"enabled_configs":1,"active_monitors":1,"is_monitoring":true})");
  auto again = run(toggle_config_enabled(plugin(), c.id, true));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->active_monitors, 1u) << "a running poller gets no twin";

  auto stored = run(list_monitor_configs(plugin())).value().at(0);
  EXPECT_TRUE(stored.enabled);
  EXPECT_EQ(stored.updated_at, c.updated_at);

  auto stopped = run(toggle_config_enabled(plugin(), c.id, false));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->active_monitors, 0u);
  // One stop line in total, so the earlier switch-off of an idle configuration wrote none.
  EXPECT_EQ(console_.count_out(stop_line(in)), 1u);
}

TEST_F(PluginCommands, AutoStartStartsEnabledConfigurationsInFileOrder) {
  sign_in("u1");
  auto a = folder("a"), b = folder("b"), c = folder("c");
  // Writes through the store, since the create command would start the pollers itself and leave
  // nothing for auto-start to do.
  ASSERT_TRUE(
      create_config("u1", {"A", a.string(), {"txt"}, "f", "workflow", std::nullopt, true}, clock_));
  // Enabled but without a name, so its start fails. The failure goes to standard error, and the
  // records after it are still started.
  ASSERT_TRUE(
      create_config("u1", {"", b.string(), {"txt"}, "f", "workflow", std::nullopt, true}, clock_));
  ASSERT_TRUE(create_config("u1", {"C", c.string(), {"txt"}, "f", "workflow", std::nullopt, false},
                            clock_));
  // Shares the folder of the disabled "C", so the second initialisation line names folder c
  // although it belongs to "D".
  ASSERT_TRUE(
      create_config("u1", {"D", c.string(), {"txt"}, "f", "workflow", std::nullopt, true}, clock_));

  auto first = run(auto_start_monitors_if_logged_in(plugin()));
  ASSERT_TRUE(first) << first.error().message;
  // These numbers describe the start and not the file: the file has four records, three of them
  // enabled, but the result gives a total of 0 and counts as enabled the two that started, "A" and
  // "D".
  EXPECT_EQ(json(*first),
            R"({"total_configs":0,"enabled_configs":2,"active_monitors":2,"is_monitoring":true})");
  EXPECT_EQ(console_.err_lines(),
            std::vector<std::string>{"[MonitorManager] 启动配置 '' 失败: 配置名称不能为空"});
  std::vector<std::string> inits;
  // Picks out the initialisation lines, because their order is what shows the file order; other
  // lines are left out of the comparison.
  for (auto const& l : console_.out_lines())
    if (l.starts_with("[Monitor] 初始化监控目录")) inits.push_back(l);
  EXPECT_EQ(inits, (std::vector<std::string>{
                       "[Monitor] 初始化监控目录 '" + a.string() + "'，发现 0 个初始文件",
                       "[Monitor] 初始化监控目录 '" + c.string() + "'，发现 0 个初始文件"}));

  auto second = run(auto_start_monitors_if_logged_in(plugin()));
  ASSERT_TRUE(second);
  EXPECT_EQ(json(*second), json(*first)) << "running pollers count as started and get no twin";
}

TEST_F(PluginCommands, UpdateRestartsEveryEnabledPoller) {
  sign_in("u1");
  auto a = folder("a"), b = folder("b"), moved = folder("moved");
  auto ca = create(request("A", a));
  create(request("B", b));
  // Disabled and on the same folder as "B". It must not come back with the restart, which is why
  // two monitors are active at the end and not three.
  create(request("Off", b, false));
  clock_.advance(3s);
  // Drops the lines from the creations, so that the positions below count from the update.
  console_.clear();

  common::UpdateMonitorConfigRequest change;
  // The fields sit in a base class, so assigning through a reference to it sets them all from one
  // braced list.
  static_cast<common::MonitorConfigFields&>(change) = {
      "A2", moved.string(), {"md"}, "f", "workflow", "v", true};
  auto updated = run(update_monitor_config(plugin(), ca.id, change));
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_EQ(updated->id, ca.id);
  EXPECT_EQ(updated->created_at, ca.created_at);
  EXPECT_EQ(updated->updated_at, "2025-01-01T00:00:03+00:00");
  EXPECT_EQ(updated->monitor_path, moved.string());

  auto const out = console_.out_lines();
  // Gives the index of the line, or out.size() when it is absent, so a missing line can't pass for
  // one of the first positions.
  auto const pos = [&](std::string const& line) {
    return std::find(out.begin(), out.end(), line) - out.begin();
  };
  // The order is fixed: the notice, the stops in file order, then the auto-start. "B" is stopped
  // and started too, although only "A" was changed.
  EXPECT_EQ(pos("[FileMonitor] 配置已更新，重启所有已启用的监控"), 0);
  EXPECT_EQ(pos(stop_line(a)), 1) << "the stop names the folder the poller was started with";
  EXPECT_EQ(pos(stop_line(b)), 2);
  EXPECT_EQ(pos("[FileMonitor] 用户已登录，自动启动所有已启用的监控"), 3);
  EXPECT_LT(pos("[Monitor] 初始化监控目录 '" + moved.string() + "'，发现 0 个初始文件"),
            pos("[Monitor] 初始化监控目录 '" + b.string() + "'，发现 0 个初始文件"));
  EXPECT_EQ(status().active_monitors, 2u);
}

TEST_F(PluginCommands, UpdateFailuresBeforeTheSaveLeavePollersRunning) {
  sign_in("u1");
  auto a = folder("a");
  auto ca = create(request("A", a));
  std::string const before = file_text(user_file("u1"));
  console_.clear();

  // The lookup fails before anything is saved or stopped, so the file, the console and the running
  // poller stay as they were.
  auto unknown = run(update_monitor_config(plugin(), "nope", {}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "配置不存在");
  EXPECT_EQ(file_text(user_file("u1")), before);
  EXPECT_TRUE(console_.out_lines().empty());
  EXPECT_EQ(status().active_monitors, 1u);

  // The opposite case: an update that is saved. It stops the only poller, and the auto-start that
  // follows finds nothing enabled, which is still a success.
  common::UpdateMonitorConfigRequest disable;
  static_cast<common::MonitorConfigFields&>(disable) = {"A",        a.string(),   {"txt"}, "f",
                                                        "workflow", std::nullopt, false};
  auto disabled = run(update_monitor_config(plugin(), ca.id, disable));
  ASSERT_TRUE(disabled);
  EXPECT_FALSE(disabled->enabled);
  EXPECT_EQ(console_.count_out("[FileMonitor] 没有已启用的配置需要启动"), 1u);
  EXPECT_EQ(status().active_monitors, 0u);
}

TEST_F(PluginCommands, FirstUpdateWithoutAnApiBaseUrlSavesAndReportsIt) {
  sign_in("u1");
  // Stored directly, so no poller has been started when the update comes.
  ASSERT_TRUE(create_config(
      "u1", {"A", folder("a").string(), {"txt"}, "f", "workflow", std::nullopt, true}, clock_));
  api_base_.reset();
  auto id = run(list_monitor_configs(plugin())).value().at(0).id;
  common::UpdateMonitorConfigRequest change;
  static_cast<common::MonitorConfigFields&>(change) = {
      "A2", folder("a").string(), {"txt"}, "f", "workflow", std::nullopt, true};
  // The save comes before the restart, so the caller gets an error although the new name is
  // already in the file.
  auto r = run(update_monitor_config(plugin(), id, change));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "未配置API服务地址，请先在设置中配置");
  EXPECT_EQ(run(list_monitor_configs(plugin())).value().at(0).name, "A2");
  // Nothing was running, so no stop may be reported.
  for (auto const& l : console_.out_lines())
    EXPECT_FALSE(l.starts_with("[Monitor] 已停止轮询监控目录"));
}

TEST_F(PluginCommands, CommandsWaitForThePluginLock) {
  sign_in("u1");
  auto shared = plugin();
  // Holds the plugin's own lock from the test, so the spawned command has to queue behind it.
  auto held = run(shared->mutex.lock());
  auto task = runtime::spawn(rt_, "list", list_monitor_configs(shared));
  // Waits until the command is queued. Without this, the next check could pass merely because the
  // task had not begun.
  ASSERT_TRUE(test::wait_until([&] { return shared->mutex.waiters() == 1; }));
  EXPECT_FALSE(task.is_finished());
  // Must come before task.wait(), which would otherwise wait for a command that can't get the
  // lock.
  held.unlock();
  auto listed = task.wait();
  // There are two layers: the outer value says that the task ended normally, the inner one that
  // the command succeeded.
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->has_value());
}

}  // namespace
}  // namespace norvel::plugins
