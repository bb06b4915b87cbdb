// The real program on a virtual X display framing a platform application served on loopback:
// the application's own script, run by the web view inside the frame, reaches the host through
// the main page's bridge and hands over the session, which the host then answers with.
#include "integration/app/page_client.hpp"
#include "integration/shell/fake_platform_server.hpp"
#include "integration/shell/program_fixture.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using norvel::test::FakePlatformServer;
using norvel::test::Program;
using norvel::test::ProgramOptions;
using ::testing::HasSubstr;
using ::testing::Not;

// Nobody drives this page: on load it asks the desktop for a harmless answer until the main
// page's bridge is listening, reports the answer to its server, then syncs the session.
constexpr char platform_page[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>platform application</title></head>
<body><script>
  let synced = false;
  const ask = () => window.parent.postMessage(
      { type: 'INVOKE_COMMAND', requestId: 'ready', command: 'get_deep_link_scheme' }, '*');
  const asking = setInterval(ask, 100);
  window.addEventListener('message', (e) => {
    const d = e.data || {};
    if (e.source !== window.parent || synced || d.type !== 'COMMAND_RESULT' || d.requestId !== 'ready') return;
    synced = true;
    clearInterval(asking);
    fetch('/seen?result=' + encodeURIComponent(JSON.stringify(d)));
    window.parent.postMessage({ type: 'SYNC_USER_SESSION',
        payload: { userId: 4242, username: 'gtk-user', token: 'tok-gtk-7f3', natsSecret: '' } }, '*');
  });
  ask();
</script></body></html>)";

// Sets a lasting cookie from inside the frame and reports what the document then holds.
constexpr char cookie_page[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>platform application</title></head>
<body><script>
  document.cookie = 'probe=kept; max-age=86400; path=/';
  fetch('/cookie?held=' + encodeURIComponent(document.cookie));
</script></body></html>)";

std::string url_decode(std::string const& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A desktop run (with its bridge) in a fresh home, which the caller removes, whose configuration
// names no NATS server and `platform` as the application the main page frames.
ProgramOptions desktop_run_framing(FakePlatformServer const& platform) {
  auto home = norvel::test::fresh_dir();
  auto config_dir = home / "config" / "norvel_desktop_cn";
  std::filesystem::create_directories(config_dir);
  std::ofstream(config_dir / "app_config.json")
      << json({{"nats_url", nullptr}, {"api_base_url", platform.origin() + "/"}}).dump(2);
  ProgramOptions options;
  options.args = {"--test-bridge"};
  options.home = home;
  return options;
}

TEST(GtkFrame, TheFramedApplicationHandsOverItsSessionThroughTheMainPage) {
  ASSERT_TRUE(std::getenv("DISPLAY")) << "run under xvfb-run";
  FakePlatformServer platform(platform_page);
  auto options = desktop_run_framing(platform);
  auto home = *options.home;
  options.env = {{"SPDLOG_LEVEL", "debug"}, {"LANG", "C"}, {"LANGUAGE", ""}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}};
  {
    Program program(options);
    ASSERT_TRUE(program.wait_log("[Shell] window `main` loaded norvel://localhost/", Program::first_page_limit)) << program.log_text();
    ASSERT_TRUE(platform.wait_request("/main_app/", std::chrono::seconds(30)))
        << "the main page never framed " << platform.origin() << "\n"
        << program.log_text();

    auto seen = platform.wait_request("/seen?result=", std::chrono::seconds(30));
    ASSERT_TRUE(seen) << "the framed page got no answer through the bridge\n" << program.log_text();
    EXPECT_EQ(json::parse(url_decode(seen->substr(seen->find('=') + 1))),
              (json{{"type", "COMMAND_RESULT"}, {"requestId", "ready"}, {"ok", true}, {"data", "pelmax-desktop-cn"}}));

    ASSERT_TRUE(program.wait_log("[PluginCommands] 用户信息已设置: user_id=4242, has_token=true")) << program.log_text();
    auto port = program.bridge_port();
    ASSERT_NE(port, 0) << program.err_text();
    norvel::test::PageClient page(port, "main");
    auto user = page.invoke("get_current_user");
    ASSERT_EQ(user["ok"], true) << user.dump();
    EXPECT_EQ(user["value"]["user_id"], "4242");
    EXPECT_EQ(user["value"]["username"], "gtk-user");
    EXPECT_EQ(user["value"]["token"], "tok-gtk-7f3");
    EXPECT_THAT(program.log_text(), Not(HasSubstr("tok-gtk-7f3")));

    EXPECT_EQ(page.invoke("exit_app")["ok"], true);
    EXPECT_EQ(program.wait_exit(), 0) << program.err_text();
    EXPECT_THAT(program.err_text(), Not(HasSubstr("ERROR: AddressSanitizer")));
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

TEST(GtkFrame, TheFramedApplicationKeepsItsCookiesAcrossARestart) {
  ASSERT_TRUE(std::getenv("DISPLAY")) << "run under xvfb-run";
  FakePlatformServer platform(cookie_page);
  auto options = desktop_run_framing(platform);
  auto home = *options.home;
  auto run_once = [&](auto&& check) {
    Program program(options);
    check(program);
    auto port = program.bridge_port();
    ASSERT_NE(port, 0) << program.err_text();
    norvel::test::PageClient page(port, "main");
    EXPECT_EQ(page.invoke("exit_app")["ok"], true);
    EXPECT_EQ(program.wait_exit(), 0) << program.err_text();
  };
  run_once([&](Program& program) {
    auto held = platform.wait_request("/cookie?held=", std::chrono::seconds(60));
    ASSERT_TRUE(held) << "the framed page never reported\n" << program.log_text();
    EXPECT_EQ(url_decode(held->substr(held->find('=') + 1)), "probe=kept");
    EXPECT_TRUE(platform.wait_cookie("/cookie?held=", "probe=kept", std::chrono::seconds(5)));
  });
  // The next run's first request of the application already carries it.
  run_once([&](Program& program) {
    EXPECT_TRUE(platform.wait_cookie("/main_app/", "probe=kept", std::chrono::seconds(60))) << program.log_text();
  });
  auto store = home / "data" / "com.pelmax.desktop.cn" / "webview" / "data" / "cookies.sqlite";
  ASSERT_TRUE(std::filesystem::exists(store));
  EXPECT_EQ(std::filesystem::status(store).permissions() &
                (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace
