/*
 * Drives the settings and folder commands through a started TestApp and checks the replies, the
 * configuration file on disk and the launches recorded by the backend. The fixture first points
 * the home and configuration folders into a temporary one, then installs the command handler and
 * starts the application. A reply carries either a "value", null when the command succeeded, or an
 * "error" with a message and a type. Expected defaults are read from the source tree's
 * settings.json, so the tests follow a change made there.
 */
#include "common/config.hpp"
#include "shell/dispatcher.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"
#include "unit/shell/shell_fixture.hpp"

#include <gmock/gmock.h>

#include <fstream>
#include "support/paths.hpp"

namespace norvel::shell {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using nlohmann::json;

// A file that cannot be opened reads as an empty string, with no error of its own. json::parse
// throws on such text, so a missing file still fails the tests that parse it.
std::string read_text(fs::path const& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Members are destroyed in reverse order: the application goes first, then the environment, then
// the temporary folder it was working in. Keep t declared after home and env.
struct SettingsApp : ::testing::Test {
  norvel::test::TempFolder home;
  norvel::test::ScopedEnv env;
  std::unique_ptr<test::TestApp> t;
  json defaults = json::parse(read_text(norvel::test::source_dir() / "config" / "settings.json"));
  fs::path config_file() const { return home.path() / "config" / "norvel_desktop_cn" / "app_config.json"; }
  void SetUp() override {
    env.set("HOME", home.path().string())
        .set("XDG_CONFIG_HOME", (home.path() / "config").string())
        .clear("XDG_DOCUMENTS_DIR");
    t = std::make_unique<test::TestApp>();
    // The handler is installed before start(), so no command can reach an application without its
    // table.
    t->app().set_invoke_handler(invoke_handler(std::make_shared<Dispatcher>(command_table())));
    t->start();
  }
  json file() { return json::parse(read_text(config_file())); }
};

TEST_F(SettingsApp, EndpointsAreStoredAsReceivedAndBlankClearsToTheDefault) {
  // No file yet: the other field is written out with its default.
  EXPECT_EQ(t->invoke("set_nats_url_cmd", {{"url", "   "}})["value"], nullptr);
  // Blank is stored as null, not as the default's text, while the field that the call did not name
  // is filled in with its default.
  EXPECT_EQ(file(), (json{{"nats_url", nullptr}, {"api_base_url", defaults["default_api_base_url"]}}));
  // The view resolves what the file leaves open: nats_url is null on disk but reads back as the
  // default address.
  auto view = t->invoke("get_config_cmd")["value"];
  EXPECT_EQ(view.dump(), json({{"api_base_url", defaults["default_api_base_url"]},
                               {"nats_url", defaults["default_nats_url"]}})
                             .dump());

  EXPECT_EQ(t->invoke("set_api_base_url_cmd", {{"url", " https://a.example "}})["value"], nullptr);
  // The outer spaces survive, since the text is written as received and not in a trimmed form.
  EXPECT_EQ(file()["api_base_url"], " https://a.example ");
  EXPECT_EQ(t->invoke("set_nats_url_cmd", {{"url", "wss://n.example/ws/"}})["value"], nullptr);
  EXPECT_EQ(file()["nats_url"], "wss://n.example/ws/");
  EXPECT_EQ(file()["api_base_url"], " https://a.example ");

  // The order of the view's members is part of its form.
  auto raw = t->invoke("get_config_cmd")["value"].dump();
  EXPECT_LT(raw.find("api_base_url"), raw.find("nats_url"));

  // With a plain file in place of the folder the write cannot succeed. This failure has the type
  // "io", which sets it apart from a refused address, whose type is "config".
  fs::remove_all(config_file().parent_path());
  std::ofstream(config_file().parent_path()) << "a file where the folder belongs";
  auto failed = t->invoke("set_nats_url_cmd", {{"url", "wss://x"}})["error"];
  EXPECT_EQ(failed["type"], "io");
}

TEST_F(SettingsApp, TheApiBaseIsStoredOnlyForHttpsOrPlainHttpOnThisMachine) {
  struct Case {
    char const* url;
    bool stored;
  };
  Case const cases[] = {
      {"https://platform.example/", true},
      {"HTTPS://Platform.Example:8443/api", true},
      {"\t https://platform.example \u3000", true},
      {"http://127.0.0.1:5173", true},
      {"http://127.10.0.3/", true},
      {"http://[::1]:8080/", true},
      {"http://localhost:3000", true},
      {"http://LocalHost/", true},
      {"http://platform.example/", false},
      {"http://10.0.0.1/", false},
      {"http://[::2]/", false},
      {"http://localhost.example/", false},
      {"http://127.0.0.1.evil.example/", false},
      {"ws://127.0.0.1:1", false},
      {"wss://platform.example", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https://", false},
      {"https:platform.example", false},
      {"platform.example", false},
      {"not an address", false},
  };
  json const refused = {{"message", "配置错误: API 地址必须使用 https（仅本机地址 127.0.0.1、::1、localhost 可用 http）"},
                        {"type", "config"}};
  // Gives the refused rows a file to be compared with. Without one, read_text would return an
  // empty string before and after, and the comparison would prove nothing.
  ASSERT_EQ(t->invoke("set_api_base_url_cmd", {{"url", "https://kept.example/"}})["value"], nullptr);
  for (auto const& c : cases) {
    SCOPED_TRACE(c.url);
    auto before = read_text(config_file());
    auto reply = t->invoke("set_api_base_url_cmd", {{"url", c.url}});
    if (c.stored) {
      EXPECT_EQ(reply["value"], nullptr);
      EXPECT_EQ(file()["api_base_url"], c.url);
      // Puts the known address back, so an accepted row starts from a different value than the one
      // it is about to store.
      ASSERT_EQ(t->invoke("set_api_base_url_cmd", {{"url", "https://kept.example/"}})["value"], nullptr);
    } else {
      EXPECT_EQ(reply["error"], refused);
      // Compares bytes, not parsed JSON, so a refusal that merely rewrote the file in another
      // layout would show as well.
      EXPECT_EQ(read_text(config_file()), before);
    }
  }
  // Blank still means "back to the default", whatever was stored before.
  EXPECT_EQ(t->invoke("set_api_base_url_cmd", {{"url", " "}})["value"], nullptr);
  EXPECT_EQ(file()["api_base_url"], nullptr);
  EXPECT_EQ(t->invoke("get_config_cmd")["value"]["api_base_url"], defaults["default_api_base_url"]);
}

TEST_F(SettingsApp, TheNatsAddressIsStoredOnlyForTlsOrPlainOnThisMachine) {
  struct Case {
    char const* url;
    bool stored;
  };
  Case const cases[] = {
      {"wss://nats.example/nats/ws", true},
      {"tls://nats.example:4222", true},
      {" wss://nats.example ", true},
      {"ws://127.0.0.1:8080/nats/ws", true},
      {"nats://localhost:4222", true},
      {"ws://[::1]:9000/", true},
      {"127.0.0.1:4222", true},
      {"wss://a.example/nats/ws,wss://b.example/nats/ws", true},
      {"tls://a.example:4222, nats://127.0.0.1:4222", true},
      {"wss://a.example/nats/ws,nats://b.example:4222", false},
      {"wss://a.example/nats/ws,", false},
      {"ws://nats.example/nats/ws", false},
      {"nats://nats.example:4222", false},
      {"nats.example:4222", false},
      {"ws://10.1.2.3/", false},
      {"ws://127.0.0.1.evil.example/", false},
      {"https://nats.example/", false},
      {"wss://", false},
      {"not an address", false},
  };
  json const refused = {
      {"message", "配置错误: NATS 地址必须使用 wss 或 tls（仅本机地址 127.0.0.1、::1、localhost 可用 ws 或 nats）"},
      {"type", "config"}};
  ASSERT_EQ(t->invoke("set_nats_url_cmd", {{"url", "wss://kept.example/"}})["value"], nullptr);
  for (auto const& c : cases) {
    SCOPED_TRACE(c.url);
    auto before = read_text(config_file());
    auto reply = t->invoke("set_nats_url_cmd", {{"url", c.url}});
    if (c.stored) {
      EXPECT_EQ(reply["value"], nullptr);
      EXPECT_EQ(file()["nats_url"], c.url);
      ASSERT_EQ(t->invoke("set_nats_url_cmd", {{"url", "wss://kept.example/"}})["value"], nullptr);
    } else {
      EXPECT_EQ(reply["error"], refused);
      EXPECT_EQ(read_text(config_file()), before);
    }
  }
}

TEST_F(SettingsApp, FoldersAreCreatedWhenMissingAndHandedToTheFileManager) {
  auto config_dir = home.path() / "config" / "norvel_desktop_cn";
  EXPECT_EQ(t->invoke("open_tool_failures_dir_cmd")["value"], nullptr);
  EXPECT_TRUE(fs::is_directory(config_dir / "tool_failures"));
  // A file planted in the existing folder shows that opening the folder neither recreates nor
  // empties it.
  std::ofstream(config_dir / "keep") << "x";
  EXPECT_EQ(t->invoke("open_config_dir_cmd")["value"], nullptr);
  EXPECT_TRUE(fs::exists(config_dir / "keep"));
  EXPECT_EQ(t->invoke("open_log_dir_cmd")["value"], nullptr);
  EXPECT_TRUE(fs::is_directory(home.path() / "NorvelDesktop" / "logs"));
  EXPECT_THAT(t->backend().launches(),
              ElementsAre(ElementsAre("xdg-open", (config_dir / "tool_failures").string()),
                          ElementsAre("xdg-open", config_dir.string()),
                          ElementsAre("xdg-open", (home.path() / "NorvelDesktop" / "logs").string())));

  // A handler that cannot start, or that ends in failure, is told to the page.
  json const nothing = {{"message", "配置错误: 没有可以打开此文件夹的程序: " + config_dir.string()}, {"type", "config"}};
  // The program now starts but ends with status 3, which must give the same reply as one that
  // fails to start.
  t->backend().end_launches_with(3);
  EXPECT_EQ(t->invoke("open_config_dir_cmd")["error"], nothing);
  t->backend().fail("launch", "no file manager");
  EXPECT_EQ(t->invoke("open_config_dir_cmd")["error"], nothing);

  // A plain file at config_dir makes creating tool_failures below it fail with ENOTDIR, number 20
  // on Linux, and the reply carries the system's text.
  fs::remove_all(config_dir);
  std::ofstream(config_dir) << "a file where the folder belongs";
  EXPECT_EQ(t->invoke("open_tool_failures_dir_cmd")["error"],
            (json{{"message", "配置错误: 创建目录失败: Not a directory (os error 20)"}, {"type", "config"}}));
  // Three launches came from the successful calls, and of the three failing calls after them just
  // one added to the list.
  EXPECT_EQ(t->backend().launches().size(), 4u);
}

TEST_F(SettingsApp, WithoutAConfigurationFolderOnlyTheLogFolderOpens) {
  // The application is already running here, so the expected errors also show that the folder is
  // worked out at each call and not remembered from the start.
  env.clear("XDG_CONFIG_HOME").clear("HOME");
  json unknown = {{"message", "配置错误: 无法确定配置目录"}, {"type", "config"}};
  EXPECT_EQ(t->invoke("open_config_dir_cmd")["error"], unknown);
  EXPECT_EQ(t->invoke("open_tool_failures_dir_cmd")["error"], unknown);
  EXPECT_TRUE(t->backend().launches().empty());
}

}  // namespace
}  // namespace norvel::shell
