#include "shell/setup.hpp"
#include "shell_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"
#include "common/config.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

namespace norvel::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using nlohmann::json;

boost::asio::awaitable<void> noted(std::function<void()> note) {
  note();
  co_return;
}

// Services that record what the set-up hook started, in order. The record is shared with the
// services, since the purge thread may outlive the application it was started by.
struct Recorder {
  struct State {
    std::mutex mu;
    std::vector<std::string> calls;
    std::optional<bool> main_visible_at_gate;
    void note(std::string what) {
      std::lock_guard lock(mu);
      calls.push_back(std::move(what));
    }
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  std::vector<std::string> seen() {
    std::lock_guard lock(state->mu);
    return state->calls;
  }
  std::optional<bool> main_visible_at_gate() {
    std::lock_guard lock(state->mu);
    return state->main_visible_at_gate;
  }

  SetupServices services() {
    auto st = state;
    SetupServices s;
    s.purge_old_traces = [st](std::filesystem::path const& dir) { st->note("purge " + dir.filename().string()); };
    s.restore_mcp_servers = [st] { return noted([st] { st->note("restore"); }); };
    s.gate_runtime_setup = [st](AppHandle const& app) {
      if (auto main = app.get_window("main")) {
        auto visible = *main->is_visible();
        std::lock_guard lock(st->mu);
        st->main_visible_at_gate = visible;
      }
      st->note("gate");
    };
    s.init_updater = [st](AppHandle const&) { st->note("updater"); };
    s.start_skill_auto_update = [st](AppHandle const&) { st->note("skills"); };
    s.cleanup_expired_clipboard_images = [st](AppHandle) { return noted([st] { st->note("clipboard"); }); };
    s.after_start_up = [st](AppHandle const&) { st->note("after start-up"); };
    return s;
  }
};

struct SetupApp : test::TestApp {
  Recorder recorder;
  explicit SetupApp(context::AppContext ctx = test::test_context()) : TestApp(std::move(ctx)) {
    app().set_setup_hook([this](AppHandle const& h) { return app_setup(h, recorder.services()); });
    app().set_window_event_hook(log_window_event);
  }
  bool all_started() {
    return test::eventually([&] { return recorder.seen().size() == 7; });
  }
};

std::vector<std::string> lines_of(std::string const& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

TEST(SetupHook, RunsItsStepsInOrderWithMainHiddenUntilTheGate) {
  ::testing::internal::CaptureStdout();
  SetupApp t;
  t.start();
  ASSERT_TRUE(t.all_started());
  t.settle();
  auto out = ::testing::internal::GetCapturedStdout();

  auto calls = t.recorder.seen();
  // The purge runs on a thread of its own and the two tasks on the runtime, so only the steps
  // that run on the main thread have a fixed order.
  std::vector<std::string> main_thread;
  for (auto const& c : calls) {
    if (c == "gate" || c == "updater" || c == "skills" || c == "after start-up") main_thread.push_back(c);
  }
  EXPECT_THAT(main_thread, ElementsAre("gate", "updater", "skills", "after start-up"));
  EXPECT_THAT(calls, ::testing::UnorderedElementsAre("purge tool_traces", "restore", "gate", "updater", "skills",
                                                     "clipboard", "after start-up"));
  EXPECT_EQ(t.recorder.main_visible_at_gate(), false);
  EXPECT_TRUE(app_handle_slot());

  auto banner = lines_of(out);
  ASSERT_GE(banner.size(), 5u) << out;
  EXPECT_EQ(banner[0], "[Config] === 配置检查 ===");
  EXPECT_THAT(banner[1], ::testing::MatchesRegex(R"(\[Config\] 配置目录: Some\(".*/norvel_desktop_cn"\), 存在: (true|false))"));
  EXPECT_EQ(banner[2], "[Config] api_base_url: Some(\"https://app.pelmax.cn/\")");
  EXPECT_EQ(banner[3], "[Config] nats_url: Some(\"wss://app.pelmax.cn/nats/ws\")");
  EXPECT_EQ(banner[4], "[Config] === 主窗口创建逻辑 ===");

  auto tray = t.backend().tray();
  ASSERT_TRUE(tray);
  EXPECT_FALSE(tray->menu_on_left_click);
  EXPECT_EQ(tray->icon.rgba, t.handle().context().default_window_icon.rgba);
  ASSERT_EQ(tray->menu.size(), 2u);
  EXPECT_EQ(tray->menu[0].id, "open_main");
  EXPECT_EQ(tray->menu[1].id, "quit");
  EXPECT_FALSE(tray->tooltip);
}

TEST(SetupHook, TheBannerMasksCredentialsInTheAddressesAsTheLogDoes) {
  norvel::test::TempFolder home;
  norvel::test::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", home.path().string());
  auto dir = common::config_dir();
  ASSERT_TRUE(dir);
  std::filesystem::create_directories(*dir);
  std::ofstream(*dir / "app_config.json")
      << R"({"nats_url":"nats://alice:hunter2pw@nats.example:4222/?token=tok123","api_base_url":"https://bob:s3cret@app.example/x?key=k9#frag"})";
  ::testing::internal::CaptureStdout();
  SetupApp t;
  t.start();
  ASSERT_TRUE(t.all_started());
  t.settle();
  auto banner = lines_of(::testing::internal::GetCapturedStdout());
  ASSERT_GE(banner.size(), 5u);
  EXPECT_EQ(banner[2], "[Config] api_base_url: Some(\"https://***@app.example/x\")");
  EXPECT_EQ(banner[3], "[Config] nats_url: Some(\"nats://***@nats.example:4222/\")");
}

TEST(SetupHook, WhileTheGateDecidesTheLoopRunsButMainAndTheLaterStepsWaitForIt) {
  // A gate held as a Python probe that does not answer holds it.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto gate_started = std::make_shared<std::atomic<bool>>(false);
  SetupApp t;
  t.app().set_setup_hook([&t, released, gate_started](AppHandle const& h) {
    auto services = t.recorder.services();
    services.gate_runtime_setup = [inner = services.gate_runtime_setup, released, gate_started](AppHandle const& app) {
      gate_started->store(true);
      released.wait();
      inner(app);
    };
    // The scheme's helpers would take the processor from the probe: they wait for the gate too.
    auto st = t.recorder.state;
    services.deep_link = DeepLinkFacility{
        [st]() -> Result<void> {
          st->note("register scheme");
          return ok();
        },
        [st]() -> Result<bool> {
          st->note("ask scheme");
          return true;
        },
        []() -> Result<std::vector<std::string>> { return std::vector<std::string>{}; },
        [](std::vector<std::string> const&) { return std::string(); },
        [](AppHandle const&, Event const&) {},
        [](AppHandle, std::vector<std::string>) -> boost::asio::awaitable<void> { co_return; }};
    return app_setup(h, services);
  });
  t.start();
  ASSERT_TRUE(test::eventually([&] { return gate_started->load(); }));

  // The loop handles events meanwhile; the tray's "open" is kept until the gate has decided.
  t.backend().inject_tray_menu("open_main");
  t.settle();
  EXPECT_FALSE(t.backend().window("main")->visible);
  for (auto const& c : t.recorder.seen())
    EXPECT_TRUE(c != "updater" && c != "after start-up" && c != "register scheme" && c != "ask scheme") << c;

  release->set_value();
  ASSERT_TRUE(test::eventually([&] { return t.recorder.seen().size() == 9; })) << ::testing::PrintToString(t.recorder.seen());
  t.settle();
  EXPECT_EQ(t.recorder.main_visible_at_gate(), false);
  EXPECT_TRUE(t.backend().window("main")->visible);
  auto calls = t.recorder.seen();
  auto at = [&](std::string const& what) { return std::find(calls.begin(), calls.end(), what) - calls.begin(); };
  EXPECT_LT(at("gate"), at("register scheme"));
  EXPECT_LT(at("register scheme"), at("ask scheme"));
}

TEST(SetupHook, ClosingMainHidesItAndOnlySecondaryWindowsReallyClose) {
  ::testing::internal::CaptureStdout();
  SetupApp t;
  t.start();
  ASSERT_TRUE(t.all_started());
  auto app = t.handle();
  ASSERT_TRUE(app.get_window("main")->show());
  context::WindowConfig settings;
  settings.label = "settings";
  ASSERT_TRUE(app.create_window(settings));
  t.backend().inject_close_request("main");
  t.backend().inject_close_request("settings");
  t.settle();
  auto out = ::testing::internal::GetCapturedStdout();

  ASSERT_TRUE(t.backend().window("main"));
  EXPECT_FALSE(t.backend().window("main")->visible);
  EXPECT_FALSE(t.backend().window("settings"));
  EXPECT_THAT(out, HasSubstr("[WindowEvent] main 收到 CloseRequested\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("[WindowEvent] main 被 Destroyed")));
  EXPECT_THAT(out, HasSubstr("[WindowEvent] settings 收到 CloseRequested\n[WindowEvent] settings 被 Destroyed\n"));
}

TEST(SetupHook, WithoutATrayHostClosingMainMinimizesItInstead) {
  SetupApp t;
  norvel::test::LogCapture log;
  t.backend().set_tray_host_present(false);
  t.start();
  ASSERT_TRUE(t.all_started());
  auto app = t.handle();
  ASSERT_TRUE(app.get_window("main")->show());
  t.backend().inject_close_request("main");
  t.settle();
  ASSERT_TRUE(t.backend().window("main"));
  EXPECT_TRUE(t.backend().window("main")->visible);
  EXPECT_TRUE(t.backend().window("main")->minimized);
  EXPECT_TRUE(log.contains("[Main] 桌面没有托盘宿主，关闭主窗口改为最小化"));

  // Once a tray host appears, a close hides main to it again.
  ASSERT_TRUE(app.get_window("main")->unminimize());
  t.backend().set_tray_host_present(true);
  t.backend().inject_close_request("main");
  t.settle();
  EXPECT_FALSE(t.backend().window("main")->visible);
}

TEST(SetupHook, TheTrayBringsMainBackOnAReleasedLeftClickAndQuitEndsTheProcess) {
  SetupApp t;
  t.start();
  ASSERT_TRUE(t.all_started());
  auto main = *t.handle().get_window("main");
  ASSERT_TRUE(main.hide());
  ASSERT_TRUE(main.minimize());

  using platform::TrayIconEvent;
  for (auto ignored : {TrayIconEvent{TrayIconEvent::Kind::Click, platform::MouseButton::Left, platform::ButtonState::Down},
                       TrayIconEvent{TrayIconEvent::Kind::Click, platform::MouseButton::Right, platform::ButtonState::Up},
                       TrayIconEvent{TrayIconEvent::Kind::DoubleClick, platform::MouseButton::Left, platform::ButtonState::Up},
                       TrayIconEvent{TrayIconEvent::Kind::Enter, platform::MouseButton::Left, platform::ButtonState::Up}}) {
    t.backend().inject_tray_icon(ignored);
  }
  t.backend().inject_tray_menu("something_else");
  t.settle();
  EXPECT_FALSE(t.backend().window("main")->visible);

  t.backend().inject_tray_icon({TrayIconEvent::Kind::Click, platform::MouseButton::Left, platform::ButtonState::Up});
  t.settle();
  auto shown = t.backend().window("main");
  EXPECT_TRUE(shown->visible);
  EXPECT_FALSE(shown->minimized);
  EXPECT_TRUE(shown->focused);

  t.backend().inject_tray_menu("quit");
  auto code = t.join();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
}

TEST(SetupHook, TheTrayMenuFollowsLocaleChangedEvents) {
  SetupApp t;
  norvel::test::LogCapture log;
  t.start();
  ASSERT_TRUE(t.all_started());
  auto app = t.handle();
  auto labels = [&] {
    std::vector<std::string> out;
    auto tray = t.backend().tray();
    for (auto const& i : tray->menu) out.push_back(i.text);
    return out;
  };
  // A page sends the locale as a JSON string.
  auto reply = t.send("main", {{"type", "emit"}, {"id", 1}, {"secret", t.secret()}, {"event", "locale-changed"},
                               {"payload", "en-US"}, {"target", nullptr}});
  EXPECT_EQ(reply["ok"], true);
  t.settle();
  EXPECT_THAT(labels(), ElementsAre("Open Main Window", "Quit"));

  auto deliver = [&](std::string payload) {
    app.run_on_ui([&]() -> Result<void> {
      on_locale_changed(app, {"locale-changed", payload});
      return ok();
    });
  };
  deliver("zh-CN");  // the bare text works as well
  EXPECT_THAT(labels(), ElementsAre("打开主窗口", "退出"));
  deliver("\"fr-FR\"");
  deliver("en-us");
  EXPECT_THAT(labels(), ElementsAre("打开主窗口", "退出"));
  EXPECT_TRUE(log.contains("[i18n] locale-changed received unsupported locale: fr-FR"));
  EXPECT_TRUE(log.contains("[i18n] locale-changed received unsupported locale: en-us"));

  t.backend().fail("set_tray_menu", "indicator gone");
  deliver("en-US");
  EXPECT_THAT(labels(), ElementsAre("打开主窗口", "退出"));
  EXPECT_TRUE(log.contains("[i18n] tray.set_menu failed: indicator gone"));
}

TEST(SetupHook, AMenuThatCannotBeBuiltStopsTheBuildWithItsError) {
  SetupApp t;
  t.backend().fail("validate_menu", "no menu today");
  t.start();
  auto result = t.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "no menu today");
  EXPECT_FALSE(t.backend().tray());
  ASSERT_TRUE(test::eventually([&] { return !t.recorder.seen().empty(); }));
  EXPECT_THAT(t.recorder.seen(), ElementsAre("purge tool_traces"));
}

TEST(SetupHook, WithoutAMainWindowTheLaterStepsStillRun) {
  norvel::test::LogCapture log;
  SetupApp t(test::test_context([](json& doc) { doc["app"]["windows"] = json::array(); }));
  t.start();
  ASSERT_TRUE(t.all_started());
  EXPECT_TRUE(t.backend().tray());
  EXPECT_FALSE(t.recorder.main_visible_at_gate());
  EXPECT_TRUE(log.contains("[Main] 走本地前端分支, 获取main窗口: false"));
}

TEST(SetupHookDeathTest, AnIdentifierThatIsNotThisBuildsStopsStartUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetupApp t(test::test_context([](json& doc) { doc["identifier"] = "com.pelmax.desktop.cm"; }));
        t.start();
        (void)t.join();
      },
      ::testing::ExitedWithCode(101),
      "\\[FATAL\\] norvel desktop shell identifier 与编译期 region/profile 不一致.*\n"
      "  actual \\(binary 烧入\\)     : com.pelmax.desktop.cm\n"
      "  expected \\(region\\+profile\\): com.pelmax.desktop.cn\n"
      "  region=Cn profile=Release");
}

}  // namespace
}  // namespace norvel::shell
