/*
 * Calls the shell's window commands the way a page does and checks both the reply and what
 * happened to the windows. An invoke goes through the real command table to a test backend, which
 * keeps each window's state, records what was pushed to its page, and fails a named operation on
 * request. An injected failure stays in force until it is cleared, so the order of steps inside a
 * block matters. The last test has no page to call from and dispatches on the UI thread itself.
 */
#include "shell/dispatcher.hpp"
#include "unit/shell/shell_fixture.hpp"

#include <gmock/gmock.h>

namespace norvel::shell {
namespace {

using ::testing::ElementsAre;
using nlohmann::json;

// An application answering through the real command table, whose main page listens for the
// two events the main-window commands send.
struct CommandApp : test::TestApp {
  explicit CommandApp(context::AppContext ctx = test::test_context()) : TestApp(std::move(ctx)) {
    app().set_invoke_handler(invoke_handler(std::make_shared<Dispatcher>(command_table())));
    start();
    // A context may configure no windows at all; then there is no page to send the listen messages
    // from.
    if (!handle().get_window("main")) return;
    for (auto event : {"reload-iframe", "logout-request"}) {
      send("main", {{"type", "listen"}, {"id", 1}, {"secret", secret()}, {"event", event}, {"handler", 1}});
    }
  }
  // Everything pushed to the main page since the start, not since the last call, so a later size
  // of 1 means nothing was added. The main window must exist: the pointer is not checked.
  std::vector<std::string> pushes() {
    settle();
    return backend().window("main")->pushes;
  }
};

json ok_null(int id) { return {{"id", id}, {"ok", true}, {"value", nullptr}}; }
// Main-window failures carry the type "window" and this prefix, while a failing secondary window
// answers with the type "generic".
json window_error(std::string text) { return {{"message", "窗口操作错误: " + text}, {"type", "window"}}; }

TEST(SecondaryWindowCommands, OpenTheirWindowOnceAndBringItForwardAfterwards) {
  CommandApp t;
  struct Row {
    char const* command;
    char const* label;
    char const* page;
    char const* title;
    double width, height;
  };
  for (auto r : {Row{"show_mcp_window", "mcp", "/mcp.html", "MCP 管理", 800, 600},
                 Row{"show_plugins_window", "plugins", "/plugins.html", "插件管理", 900, 600},
                 Row{"show_skills_window", "skills", "/skills.html", "Skills 管理", 700, 550},
                 Row{"show_settings_window", "settings", "/settings.html", "设置", 600, 500}}) {
    SCOPED_TRACE(r.command);
    EXPECT_EQ(t.invoke(r.command)["value"], nullptr);
    auto w = t.backend().window(r.label);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->spec.url, r.page);
    EXPECT_EQ(w->spec.title, r.title);
    EXPECT_EQ(w->spec.width, r.width);
    EXPECT_EQ(w->spec.height, r.height);
  }
  // A hidden window still exists, so the command has to show this one again. A second window would
  // have taken the label "mcp-2".
  ASSERT_TRUE(t.handle().get_window("mcp")->hide());
  EXPECT_EQ(t.invoke("show_mcp_window")["value"], nullptr);
  EXPECT_TRUE(t.backend().window("mcp")->visible);
  EXPECT_TRUE(t.backend().window("mcp")->focused);
  EXPECT_FALSE(t.backend().window("mcp-2"));

  // Closed by the user: the next call makes a new window under the base label.
  ASSERT_TRUE(t.handle().get_window("mcp")->close());
  EXPECT_EQ(t.invoke("show_mcp_window")["value"], nullptr);
  EXPECT_TRUE(t.backend().window("mcp"));

  // The failure is tied to the label "skills", whose window the loop above opened, so this call
  // takes the path that brings an existing window forward.
  t.backend().fail("show", "display lost", "skills");
  EXPECT_EQ(t.invoke("show_skills_window")["error"],
            (json{{"message", "操作失败: Failed to show window: display lost"}, {"type", "generic"}}));
}

TEST(MainWindowCommands, ShowFocusAndOnlyThenSendTheirEvent) {
  {
    CommandApp t;
    // Hidden to the tray but not minimized: unminimize is not even tried (it would fail here).
    t.backend().fail("unminimize", "cannot");
    EXPECT_EQ(t.invoke("show_main_window"), ok_null(1));
    EXPECT_TRUE(t.backend().window("main")->visible);
    EXPECT_TRUE(t.backend().window("main")->focused);
    EXPECT_TRUE(t.pushes().empty());

    ASSERT_TRUE(t.handle().get_window("main")->minimize());
    // The same injected failure counts now that the window is minimized, and it ends the command.
    // It must be cleared before the next call, which has to restore the window.
    EXPECT_EQ(t.invoke("show_main_window")["error"], window_error("cannot"));
    t.backend().clear_failures();

    EXPECT_EQ(t.invoke("show_main_window_and_reload")["value"], nullptr);
    EXPECT_FALSE(t.backend().window("main")->minimized);
    EXPECT_THAT(t.pushes(), ElementsAre(R"({"type":"event","event":"reload-iframe","payload":null})"));

    t.backend().fail("show", "no display", "main");
    EXPECT_EQ(t.invoke("show_main_window_and_reload")["error"], window_error("no display"));
    // Show is still set to fail from the step before, yet "gone" is what comes back: the window is
    // probed before it is shown.
    t.backend().fail("probe", "gone", "main");
    EXPECT_EQ(t.invoke("show_main_window")["error"], window_error("gone"));
    EXPECT_EQ(t.pushes().size(), 1u);
  }
  {
    CommandApp t;
    ASSERT_TRUE(t.handle().get_window("main")->minimize());
    // logout_and_exit goes on past a failed unminimize.
    t.backend().fail("unminimize", "cannot");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(t.invoke("logout_and_exit")["value"], nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
    EXPECT_TRUE(t.backend().window("main")->visible);
    EXPECT_TRUE(t.backend().window("main")->focused);
    EXPECT_THAT(t.pushes(),
                ElementsAre(R"({"type":"event","event":"logout-request","payload":{"should_exit_after_logout":true}})"));
    // Unlike unminimize, a failed focus ends the command before its event is sent, so the count
    // stays at one.
    t.backend().fail("set_focus", "no focus", "main");
    EXPECT_EQ(t.invoke("logout_and_exit")["error"], window_error("no focus"));
    EXPECT_EQ(t.pushes().size(), 1u);
  }
}

TEST(MainWindowCommands, WithoutAMainWindowAnswerNullAndSendNothing) {
  CommandApp t(test::test_context([](json& doc) { doc["app"]["windows"] = json::array(); }));
  std::vector<std::string> heard;
  t.handle().listen("logout-request", [&](Event const& e) { heard.push_back(e.name); });
  t.handle().listen("reload-iframe", [&](Event const& e) { heard.push_back(e.name); });
  // No page is open to call them, so they are called as another subsystem of the process would.
  auto table = std::make_shared<Dispatcher>(command_table());
  for (auto cmd : {"show_main_window", "show_main_window_and_reload", "logout_and_exit"}) {
    // Shared with the responder, which holds its own reference. A promise takes one value only, so
    // a second answer to the same request would throw.
    auto reply = std::make_shared<std::promise<std::string>>();
    auto f = reply->get_future();
    // The loop waits on the future in the same round, which keeps the objects captured by
    // reference alive until the answer is there; cmd is copied.
    t.handle().post_to_ui([&, reply, cmd] {
      InvokeRequest request{cmd, json::object(), Responder(1, [reply](std::string r) { reply->set_value(r); }),
                            t.handle(), {}};
      table->dispatch(request);
    });
    EXPECT_EQ(json::parse(f.get()), ok_null(1)) << cmd;
  }
  t.settle();
  EXPECT_TRUE(heard.empty());
}

}  // namespace
}  // namespace norvel::shell
