/*
 * Runs the real command table through the dispatcher and checks what a page gets back. DispatchApp
 * installs the dispatcher as the invoke handler of a test application; invoke() then sends a
 * page-style message, while direct() calls dispatch() on the loop, which also shows whether the
 * name was handled and allows payloads that are raw bytes. A reply is JSON with ok and either
 * value or error. The checks follow a call's path: name lookup, managed state, argument reading,
 * then the body or its placeholder. Managed states and the handler are set before start().
 */
#include "shell/dispatcher.hpp"

#include "deep_link/pending.hpp"
#include "shell_fixture.hpp"

#include <gmock/gmock.h>

#include <set>

namespace norvel::shell {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using nlohmann::json;

// An application whose page commands go to the real dispatcher and table.
struct DispatchApp : test::TestApp {
  // Shared by the installed handler and direct(), so both routes look names up in the same table.
  std::shared_ptr<Dispatcher> dispatcher = std::make_shared<Dispatcher>(command_table());

  // With false, neither pending state is managed, which lets a test see how a command that needs
  // one is refused.
  explicit DispatchApp(bool manage_states = true) {
    if (manage_states) {
      app().manage(std::make_shared<deeplink::PendingRunFlowState>());
      app().manage(std::make_shared<deeplink::PendingInstallTemplateState>());
    }
    app().set_invoke_handler(invoke_handler(dispatcher));
    start();
  }

  // Calls the dispatcher directly on the loop, as a transport with a raw payload would.
  std::pair<bool, json> direct(std::string command, InvokePayload payload) {
    // The responder's lambda holds its own reference to the promise, so an answer that comes after
    // dispatch() has returned still finds it.
    auto reply = std::make_shared<std::promise<std::string>>();
    auto answer = reply->get_future();
    std::promise<bool> handled;
    auto was_handled = handled.get_future();
    // command, payload and handled are captured by reference; they outlive the posted work because
    // direct() blocks on was_handled before it returns.
    handle().post_to_ui([&, reply] {
      InvokeRequest request{command, std::move(payload), Responder(1, [reply](std::string r) { reply->set_value(r); }),
                            handle(), {}};
      handled.set_value(dispatcher->dispatch(request));
    });
    // An unhandled command gets no answer, so waiting for one would run into the timeout; the null
    // stands in for the missing reply.
    if (!was_handled.get()) return {false, nullptr};
    // dispatch() returning true means the name was taken, not that the body has finished, so the
    // reply is awaited separately.
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return {true, json::parse(answer.get())};
  }
};

TEST(CommandTable, HoldsEveryPageCommandOnceWithItsMode) {
  auto table = command_table();
  std::set<std::string_view> names;
  int sync = 0, frame = 0;
  for (auto const& spec : table) {
    // insert() reports false in second when the name is already in the set, which is how a
    // duplicate row shows up.
    EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
    EXPECT_GE(spec.name.size(), 8u) << spec.name;
    EXPECT_LE(spec.name.size(), 32u) << spec.name;
    // A comparison adds 0 or 1, so the sums count the rows of that kind.
    sync += spec.mode == Mode::Sync;
    frame += spec.frame;
    // A row must fill the body that its mode selects; an empty function there would only show when
    // a page calls the command.
    EXPECT_TRUE(spec.mode == Mode::Sync ? static_cast<bool>(spec.sync_body) : static_cast<bool>(spec.async_body))
        << spec.name;
  }
  // Beside the Parts' commands, the runtime set-up page's two: its state and a retry.
  EXPECT_EQ(table.size(), 86u);
  // The two sandbox clean-up commands walk whole trees, so they answer from the blocking pool.
  EXPECT_EQ(sync, 34);
  // These totals pin the table: adding a row or changing its mode or frame flag means updating
  // them. With 86 rows and 34 of them sync, 52 must carry an async body.
  EXPECT_EQ(frame, 29);
}

TEST(Dispatcher, UnknownNamesGetTheShellsNotFoundAnswer) {
  DispatchApp t;
  // Names are matched exactly: a trailing blank, another case, an empty name or a prefix does not
  // reach exit_app.
  for (auto name : {"exit_app ", "EXIT_APP", "", "plugin:exit_app", "no_such_command"}) {
    auto reply = t.invoke(name);
    EXPECT_EQ(reply["ok"], false) << name;
    // For a name with a colon only the refusal is checked, since its error text need not be the
    // dispatcher's.
    if (std::string_view(name).find(':') == std::string_view::npos) {
      EXPECT_EQ(reply["error"], fmt::format("Command {} not found", name));
    }
    EXPECT_FALSE(t.direct(name, json::object()).first) << name;
  }
  // The process is still there: exit_app followed by a blank did not end it.
  EXPECT_EQ(t.invoke("get_region_code")["value"], "cn");
}

TEST(Dispatcher, ArgumentErrorsAreTheWrappedTextsAndComeBeforeTheBody) {
  DispatchApp t;
  struct Case {
    char const* command;
    json args;
    std::string error;
  };
  // Builds the expected outer text, so a case states just the key, the command and the inner
  // reason.
  auto wrap = [](std::string key, std::string cmd, std::string reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, reason);
  };
  // In these brace lists nlohmann makes an object from pairs that start with a string and an array
  // from other lists. So {"/a", 5} is an array whose second item fails, while {{"A", 1}} is an
  // object whose value fails.
  std::vector<Case> cases = {
      {"save_file_cmd", {{"folderPath", "/tmp"}, {"data", ""}},
       wrap("filename", "save_file_cmd", "command save_file_cmd missing required key filename")},
      {"install_skill_cmd", {{"hash", "h"}, {"openWindow", "yes"}},
       wrap("openWindow", "install_skill_cmd", "invalid type: string \"yes\", expected a boolean")},
      {"call_mcp_tool_cmd", {{"name", "fs"}, {"toolName", "read"}},
       wrap("args", "call_mcp_tool_cmd", "command call_mcp_tool_cmd missing required key args")},
      {"setup_system_aces", {{"dirs", {"/a", 5}}},
       wrap("dirs", "setup_system_aces", "invalid type: integer `5`, expected a string")},
      {"set_current_user", {{"userId", nullptr}},
       wrap("userId", "set_current_user", "invalid type: null, expected a string")},
      {"set_current_user", {{"userId", "u1"}, {"token", 5}},
       wrap("token", "set_current_user", "invalid type: integer `5`, expected a string")},
      // Read order: the first failing argument of the list is named.
      {"set_current_user", {{"token", 5}},
       wrap("userId", "set_current_user", "command set_current_user missing required key userId")},
      {"install_market_mcp_cmd", {{"hash", "h"}, {"downloadUrl", "u"}, {"envVars", {{"A", 1}}}},
       wrap("envVars", "install_market_mcp_cmd", "invalid type: integer `1`, expected a string")},
      {"install_market_mcp_cmd", {{"hash", "h"}, {"downloadUrl", "u"}, {"envVars", json::array()}},
       wrap("envVars", "install_market_mcp_cmd", "invalid type: sequence, expected a map")},
      {"toggle_config_enabled", {{"id", "c1"}, {"enabled", 1}},
       wrap("enabled", "toggle_config_enabled", "invalid type: integer `1`, expected a boolean")},
      {"updater_download", {{"onEvent", 5}},
       wrap("onEvent", "updater_download", "invalid type: integer `5`, expected a progress channel")},
      {"setup_flow_aces", {{"flowId", "f"}, {"folders", {{"path", "/a"}}}},
       wrap("folders", "setup_flow_aces", "invalid type: map, expected a sequence")},
      {"update_channel_marker", json::object(),
       wrap("patch", "update_channel_marker", "command update_channel_marker missing required key patch")},
  };
  for (auto const& c : cases) {
    auto reply = t.invoke(c.command, c.args);
    EXPECT_EQ(reply["ok"], false) << c.command;
    EXPECT_EQ(reply["error"], c.error) << c.command << " " << c.args.dump();
  }
  // A record argument is read by its record's own reader.
  auto record = t.invoke("create_monitor_config", {{"request", {{"name", "n"}}}});
  // Compared by prefix, so the test does not depend on which missing field the record's reader
  // names first.
  EXPECT_THAT(record["error"].get<std::string>(),
              StartsWith("invalid args `request` for command `create_monitor_config`: missing field `"));
  // A value that is no object fails before its fields are looked at, and the reason names the
  // record type instead of a field.
  auto not_struct = t.invoke("create_monitor_config", {{"request", "x"}});
  EXPECT_EQ(not_struct["error"], wrap("request", "create_monitor_config",
                                      "invalid type: string \"x\", expected struct CreateMonitorConfigRequest"));
}

TEST(Dispatcher, OptionalAndJsonArgumentsAcceptAbsenceAndNull) {
  DispatchApp t;
  // Arguments read, so the body answers (here: not built yet) instead of an argument error.
  auto answered_by_body = [&](char const* cmd, json args) {
    // Errors come as plain text or as an object with a message, depending on the command's row;
    // both are reduced to the text.
    auto error = t.invoke(cmd, args)["error"];
    return error.is_object() ? error["message"].get<std::string>() : error.get<std::string>();
  };
  EXPECT_THAT(answered_by_body("install_skill_cmd", {{"hash", "h"}}), HasSubstr("功能尚未实现"));
  // For an optional argument null counts the same as leaving the key out.
  EXPECT_THAT(answered_by_body("install_skill_cmd", {{"hash", "h"}, {"openWindow", nullptr}}), HasSubstr("功能尚未实现"));
  // args is a required key that takes free JSON: an explicit null passes here, whereas a missing
  // key is an argument error.
  EXPECT_THAT(answered_by_body("call_mcp_tool_cmd", {{"name", "n"}, {"toolName", "t"}, {"args", nullptr}}),
              HasSubstr("功能尚未实现"));
  EXPECT_THAT(answered_by_body("updater_download", {{"onEvent", {{"__channel__", 3}}}}), HasSubstr("功能尚未实现"));
  // A payload that is JSON but no object: required keys are missing.
  EXPECT_EQ(t.invoke("install_skill_cmd", json::array())["error"],
            "invalid args `hash` for command `install_skill_cmd`: command install_skill_cmd missing required key hash");
}

TEST(Dispatcher, BodiesThatAreNotBuiltAnswerInTheirRowsErrorForm) {
  DispatchApp t;
  EXPECT_EQ(t.invoke("parse_mcp_json", {{"json", "{}"}})["error"], "功能尚未实现: parse_mcp_json");
  // Every row of these kinds is built now; the form its placeholder would answer still follows the row.
  auto placeholder = [&](char const* name) { return json(not_implemented(*t.dispatcher->find(name)).value); };
  // The placeholder is computed from the row without dispatching. The row decides the type and the
  // prefix put before the shared text: generic, window or config.
  EXPECT_EQ(placeholder("show_mcp_window"),
            (json{{"message", "操作失败: 功能尚未实现: show_mcp_window"}, {"type", "generic"}}));
  EXPECT_EQ(placeholder("show_main_window"),
            (json{{"message", "窗口操作错误: 功能尚未实现: show_main_window"}, {"type", "window"}}));
  EXPECT_EQ(placeholder("open_log_dir_cmd"),
            (json{{"message", "配置错误: 功能尚未实现: open_log_dir_cmd"}, {"type", "config"}}));
  EXPECT_EQ(t.invoke("list_mcps_cmd")["error"], "功能尚未实现: list_mcps_cmd");
}

TEST(Dispatcher, TheShellsOwnBodiesAnswerWhateverThePayloadHolds) {
  DispatchApp t;
  // These commands read no arguments, so an unknown key, or an array in place of an object, makes
  // no difference.
  EXPECT_EQ(t.invoke("get_region_code", {{"junk", 1}})["value"], "cn");
  EXPECT_EQ(t.invoke("get_deep_link_scheme", json::array({1, 2}))["value"], "pelmax-desktop-cn");
  auto locale = t.invoke("get_initial_locale_cmd")["value"];
  EXPECT_TRUE(locale == "zh-CN" || locale == "en-US") << locale;
  EXPECT_THAT(t.invoke("set_locale_cmd", {{"locale", "fr-FR"}})["error"].get<std::string>(),
              StartsWith("Unsupported locale 'fr-FR', allowed: "));
  // Comes last because it ends the loop: the page still gets its null reply, and join() then
  // returns exit code 0.
  EXPECT_EQ(t.invoke("exit_app")["value"], nullptr);
  auto code = t.join();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
}

TEST(Dispatcher, ARawBytesPayloadOnlyFailsCommandsThatReadThePayload) {
  DispatchApp t;
  std::vector<std::uint8_t> bytes{1, 2, 3};
  auto [handled, region] = t.direct("get_region_code", bytes);
  ASSERT_TRUE(handled);
  EXPECT_EQ(region["value"], "cn");
  // shell_open has to read url, and a bytes payload has no keys, so it fails at that first read.
  auto [handled_open, open] = t.direct("shell_open", bytes);
  ASSERT_TRUE(handled_open);
  EXPECT_EQ(open["error"],
            "invalid args `url` for command `shell_open`: command shell_open expected a value for key url but the "
            "IPC call used a bytes payload");
  // Managed state does not come from the payload, so this call passes the state lookup and reaches
  // the body's placeholder answer.
  auto [handled_state, take] = t.direct("take_pending_run_flow", bytes);
  ASSERT_TRUE(handled_state);
  EXPECT_EQ(take["error"], "功能尚未实现: take_pending_run_flow");
}

TEST(Dispatcher, AMissingManagedStateIsRefusedBeforeTheBody) {
  // Leaves both states out; with them managed, the same kind of command gets as far as its body.
  DispatchApp t(false);
  auto reply = t.invoke("take_pending_install_template");
  EXPECT_EQ(reply["error"], "state not managed for field `state` on command `take_pending_install_template`");
}

TEST(Dispatcher, ConcurrentAsyncCallsEachGetTheirOwnAnswer) {
  DispatchApp t;
  // The replies arrive through callbacks outside the test's own thread, so the map is guarded
  // while they may still come in.
  std::mutex mu;
  std::map<int, json> replies;
  auto secret = t.secret();
  for (int id : {41, 42}) {
    auto cmd = id == 41 ? "get_mcp_status_cmd" : "show_skills_window";
    // The second call is sent without waiting for the first reply. Keying the replies by id shows
    // a mixed-up answer whatever the order of arrival.
    t.backend().inject_page_message(
        "main", json{{"type", "invoke"}, {"id", id}, {"secret", secret}, {"cmd", cmd}, {"args", json::object()}}.dump(),
        [&](std::string r) {
          std::lock_guard lock(mu);
          auto j = json::parse(r);
          replies[j["id"].get<int>()] = j;
        });
  }
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(mu);
    return replies.size() == 2;
  }));
  EXPECT_EQ(replies[41]["error"], "功能尚未实现: get_mcp_status_cmd");
  // One call fails with a placeholder and the other really opens a window, so swapped replies
  // could not pass unnoticed.
  EXPECT_EQ(replies[42]["ok"], true) << replies[42].dump();
  EXPECT_TRUE(t.backend().window("skills"));
}

}  // namespace
}  // namespace norvel::shell
