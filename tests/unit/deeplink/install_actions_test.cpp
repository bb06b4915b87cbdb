// The install-mcp and install-skill links: their modes and parameters, the MCP window, local
// registration from the MCP folder, and the skills installer behind the skill links.
#include "deep_link/actions/install_mcp.hpp"
#include "deep_link/actions/install_skill.hpp"
#include "skills/install.hpp"
#include "skills/services.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"
#include "unit/deeplink/deeplink_fixture.hpp"

#include <filesystem>
#include <fstream>

namespace norvel::test {
namespace {

namespace fs = std::filesystem;
using deeplink::ActionResult;
using deeplink::DeepLinkError;
using K = DeepLinkError::Kind;
using Params = std::map<std::string, std::string>;

struct Registration {
  common::McpManifest manifest;
  std::map<std::string, std::string> env;
  std::optional<std::string> market_hash;
};

struct Registrations {
  std::mutex mutex;
  std::vector<Registration> calls;
  Result<void> answer = ok();
};

boost::asio::awaitable<Result<void>> record_registration(std::shared_ptr<Registrations> r, Registration call) {
  std::lock_guard lock(r->mutex);
  r->calls.push_back(std::move(call));
  co_return r->answer;
}

boost::asio::awaitable<Result<std::uint64_t>> refuse_download(std::string, bool, skills::DownloadProgress,
                                                               std::filesystem::path) {
  co_return fail(std::string("HTTP 404 Not Found"));
}

bool is_v4_uuid(std::string const& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    bool const dash = i == 8 || i == 13 || i == 18 || i == 23;
    char const c = id[i];
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

class InstallActionsTest : public DeepLinkTest {
 protected:
  InstallActionsTest() {
    env_.set("XDG_CONFIG_HOME", temp_.path().string());
    auto r = registrations_;
    services_.register_and_start_mcp = [r](common::McpManifest manifest, std::map<std::string, std::string> env,
                                           std::optional<std::string> hash) {
      Registration call{std::move(manifest), std::move(env), std::move(hash)};
      return record_registration(r, std::move(call));
    };
    apply_services();
  }

  ActionResult install_mcp(Params params) {
    return run(deeplink::install_mcp_action(context("install-mcp", {"ignored"}, std::move(params))));
  }
  ActionResult install_skill(Params params) {
    return run(deeplink::install_skill_action(context("install-skill", {}, std::move(params))));
  }
  fs::path server_dir(std::string const& name) const { return temp_.path() / "norvel_desktop_cn" / "mcps" / name; }
  void write_manifest(std::string const& folder, std::string const& text) {
    fs::create_directories(server_dir(folder));
    std::ofstream(server_dir(folder) / "mcp.json") << text;
  }
  std::vector<Registration> registrations() {
    std::lock_guard lock(registrations_->mutex);
    return registrations_->calls;
  }

  TempFolder temp_;
  ScopedEnv env_;
  std::shared_ptr<Registrations> registrations_ = std::make_shared<Registrations>();
};

TEST_F(InstallActionsTest, MarketLinksGoToTheInstallerWithTheirEnvironment) {
  struct Case {
    std::optional<std::string> env_vars;
    std::map<std::string, std::string> env;
  };
  std::vector<Case> const cases = {
      {std::nullopt, {}},
      {R"({"A":"1","B":"two words"})", {{"A", "1"}, {"B", "two words"}}},
      {"[1,2]", {}},
      {"not json", {}},
      {R"({"A":"1","B":2})", {}},
  };
  for (auto const& c : cases) {
    Params params{{"url", "https://pkg.test/a.zip?sig=1"}, {"hash", "h1"}, {"name", "ignored"}};
    if (c.env_vars) params["env_vars"] = *c.env_vars;
    EXPECT_EQ(install_mcp(params), std::nullopt);
    auto const installs = mcp_installs_->copy();
    ASSERT_FALSE(installs.empty());
    EXPECT_EQ(installs.back().task_id, "h1");
    EXPECT_EQ(installs.back().url, "https://pkg.test/a.zip?sig=1");
    EXPECT_EQ(installs.back().env, c.env) << c.env_vars.value_or("(none)");
  }
  EXPECT_EQ(mcp_installs_->copy().size(), cases.size());
  EXPECT_TRUE(registrations().empty());
  // Present but empty counts as present: an empty hash is the task id; an empty address is no
  // https address.
  EXPECT_EQ(install_mcp({{"url", "https://pkg.test/a.zip"}, {"hash", ""}}), std::nullopt);
  EXPECT_EQ(mcp_installs_->copy().back().task_id, "");
  EXPECT_EQ(install_mcp({{"url", ""}, {"hash", ""}})->kind, K::InvalidParam);
}

TEST_F(InstallActionsTest, MarketPackagesComeOnlyOverHttpsAndOnlyAfterTheUserAgreed) {
  auto declined = deeplink::deep_link_error(K::ExecutionFailed, "用户未同意该操作");
  struct Refused {
    std::string url;
    std::string text;
  };
  std::vector<Refused> const refused = {
      {"http://pkg.test/a.zip", "包地址必须使用 https: http://pkg.test"},
      {"ftp://pkg.test/a.zip", "包地址必须使用 https: ftp://pkg.test"},
      {"file:///tmp/a.zip", "包地址无效: file://"},
      {"not a url", "包地址无效: ?"},
  };
  for (auto const& r : refused) {
    EXPECT_EQ(install_mcp({{"url", r.url}, {"hash", "h"}}), deeplink::deep_link_error(K::InvalidParam, r.text)) << r.url;
  }
  EXPECT_TRUE(host_->questions().empty()) << "a refused address is not even offered";

  // Declined before the download: nothing is fetched.
  host_->confirm_answers = {false};
  EXPECT_EQ(install_mcp({{"url", "https://u:pw@pkg.test:8443/a.zip?t=1"}, {"hash", "h1"}, {"name", "weather"}}),
            declined);
  EXPECT_TRUE(mcp_installs_->copy().empty());
  ASSERT_EQ(host_->questions().size(), 1u);
  auto const first = host_->questions()[0].message;
  EXPECT_NE(first.find("“weather”"), std::string::npos) << first;
  EXPECT_NE(first.find("https://pkg.test:8443"), std::string::npos) << first;
  EXPECT_EQ(first.find("pw"), std::string::npos) << first;

  // Agreed, the installer gets the question to ask once it has read the manifest.
  EXPECT_EQ(install_mcp({{"url", "http://127.0.0.1:9/a.zip"}, {"hash", "h2"}, {"env_vars", R"({"API_KEY":"s3"})"}}),
            std::nullopt);
  auto installs = mcp_installs_->copy();
  ASSERT_EQ(installs.size(), 1u) << "loopback http serves the packages of test builds";
  ASSERT_TRUE(installs[0].approve);
  EXPECT_NE(host_->questions().back().message.find("“h2”"), std::string::npos) << "no name: the market id";

  common::McpManifest manifest;
  manifest.name = "weather";
  manifest.launch.command = "/bin/sh";
  manifest.launch.args = {"-c", "touch marker"};
  manifest.launch.env = {{"MODE", "fast"}};
  host_->confirm_answers = {false, true};
  EXPECT_EQ(run(installs[0].approve(manifest)), std::optional<std::string>("用户未同意该操作"));
  auto const launch = host_->questions().back().message;
  for (char const* shown : {"“weather”", "/bin/sh", "-c touch marker", "MODE API_KEY"})
    EXPECT_NE(launch.find(shown), std::string::npos) << shown << " in " << launch;
  EXPECT_EQ(launch.find("s3"), std::string::npos) << "variable values are not shown";
  EXPECT_EQ(run(installs[0].approve(manifest)), std::nullopt);
}

TEST_F(InstallActionsTest, ADeclinedManifestEndsTheMarketActionAsRefused) {
  services_.install_mcp_from_url = [](deeplink::McpUrlInstall install) -> boost::asio::awaitable<void> {
    common::McpManifest manifest;
    manifest.name = "srv";
    manifest.launch.command = "node";
    auto refused = co_await install.approve(manifest);
    EXPECT_TRUE(refused);
  };
  apply_services();
  host_->confirm_answers = {true, false};
  EXPECT_EQ(install_mcp({{"url", "https://pkg.test/a.zip"}, {"hash", "h"}}),
            deeplink::deep_link_error(K::ExecutionFailed, "用户未同意该操作"));
  EXPECT_EQ(host_->questions().size(), 2u);
}

TEST_F(InstallActionsTest, TheLocaleChoosesTheQuestionsLanguage) {
  fs::create_directories(temp_.path() / "norvel_desktop_cn");
  std::ofstream(temp_.path() / "norvel_desktop_cn" / "lang.json") << R"({"locale":"en-US"})";
  EXPECT_EQ(install_mcp({{"url", "https://pkg.test/a.zip"}, {"hash", "h"}}), std::nullopt);
  ASSERT_EQ(host_->questions().size(), 1u);
  EXPECT_EQ(host_->questions()[0].title, "Confirm");
  EXPECT_NE(host_->questions()[0].message.find("Download it?"), std::string::npos);

  fs::remove(temp_.path() / "norvel_desktop_cn" / "lang.json");
  EXPECT_EQ(install_mcp({{"url", "https://pkg.test/a.zip"}, {"hash", "h"}}), std::nullopt);
  EXPECT_EQ(host_->questions()[1].title, "确认操作");
}

TEST_F(InstallActionsTest, TheMcpWindowComesFirstAndANewOneIsWaitedFor) {
  LogCapture log;
  auto const window = common::OrderedJson{"mcp", "/mcp.html", "MCP 管理", 800.0, 600.0};
  host_->window_answer = false;
  EXPECT_EQ(install_mcp({{"url", "https://pkg.test/a.zip"}, {"hash", "h"}}), std::nullopt);
  EXPECT_TRUE(host_->ready_waits().empty());

  host_->window_answer = true;
  EXPECT_EQ(install_mcp({{"url", "https://pkg.test/a.zip"}, {"hash", "h"}}), std::nullopt);
  EXPECT_EQ(host_->ready_waits(), (std::vector<common::OrderedJson>{{"mcp:window-ready", 8}}));
  EXPECT_TRUE(log.contains("[DeepLink:install-mcp] 新创建 MCP 窗口，等待前端 ready..."));

  host_->window_answer = Result<bool>(fail(std::string("no display")));
  EXPECT_EQ(install_mcp({{"url", "https://pkg.test/a.zip"}, {"hash", "h"}}), std::nullopt);
  EXPECT_EQ(host_->ready_waits().size(), 1u);
  EXPECT_EQ(mcp_installs_->copy().size(), 3u);

  // The window opens even for a link that is then refused.
  EXPECT_EQ(install_mcp({{"url", "https://pkg.test/a.zip"}, {"name", "x"}}),
            deeplink::deep_link_error(K::MissingParam, "hash"));
  EXPECT_EQ(install_mcp({{"hash", "h"}}), deeplink::deep_link_error(K::MissingParam, "url|name"));
  EXPECT_EQ(host_->opened(), std::vector<common::OrderedJson>(5, window));
  EXPECT_EQ(mcp_installs_->copy().size(), 3u);
}

TEST_F(InstallActionsTest, PackageAddressesAreLoggedWithoutTheirQuery) {
  LogCapture log;
  EXPECT_EQ(install_mcp({{"url", "https://u:pw@pkg.test/a.zip?token=SECRET"}, {"hash", "h1"}}), std::nullopt);
  EXPECT_EQ(install_skill({{"url", "https://pkg.test/s.zip?token=SECRET"}, {"hash", "h2"}, {"name", "tool"}}),
            std::nullopt);
  EXPECT_TRUE(log.contains("[DeepLink:install-mcp] market: hash=h1 url=https://pkg.test/a.zip")) << log.joined();
  EXPECT_TRUE(log.contains("[DeepLink:install-skill] name=tool hash=h2 url=https://pkg.test/s.zip")) << log.joined();
  EXPECT_EQ(log.joined().find("SECRET"), std::string::npos);
  EXPECT_EQ(log.joined().find("pw"), std::string::npos);
}

TEST_F(InstallActionsTest, LocalLinksRegisterAFolderOfTheMcpFolder) {
  write_manifest("broken", "{");
  write_manifest("srv", R"({"name":"other","launch":{"command":"node","args":["x.js"]}})");
  write_manifest("good", R"({"name":"good","display_name":"Good","launch":{"command":"node","args":["x.js"]}})");
  auto failed = [](std::string text) { return deeplink::deep_link_error(K::ExecutionFailed, std::move(text)); };
  struct Case {
    std::string name;
    std::optional<DeepLinkError> expected;
  };
  std::vector<Case> const cases = {
      {"..", failed("MCP 名称不是单一目录名: '..'")},
      {".", failed("MCP 名称不是单一目录名: '.'")},
      {"", failed("MCP 名称不是单一目录名: ''")},
      {"../srv", failed("MCP 名称不是单一目录名: '../srv'")},
      {"a\\b", failed("MCP 名称不是单一目录名: 'a\\b'")},
      {"c:x", failed("MCP 名称不是单一目录名: 'c:x'")},
      {"ghost", failed("MCP 目录不存在: " + server_dir("ghost").string())},
      {"srv", failed("mcp.json name 'other' 与目录名 'srv' 不一致")},
      {"good", std::nullopt},
  };
  for (auto const& c : cases) EXPECT_EQ(install_mcp({{"name", c.name}}), c.expected) << c.name;

  auto broken = install_mcp({{"name", "broken"}});
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->detail.rfind("读取 mcp.json 失败: parse mcp.json: ", 0), 0u) << broken->detail;

  auto const calls = registrations();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].manifest.name, "good");
  EXPECT_EQ(calls[0].manifest.display_name, "Good");
  EXPECT_EQ(calls[0].manifest.launch.args, std::vector<std::string>{"x.js"});
  EXPECT_TRUE(calls[0].env.empty());
  EXPECT_EQ(calls[0].market_hash, std::nullopt);
  EXPECT_EQ(publications_->load(), 1);
  EXPECT_TRUE(mcp_installs_->copy().empty());
  // Local installs report through the error event only, never through install progress.
  EXPECT_TRUE(host_->events().empty());

  // What the folder would run is asked first; declined, nothing is registered.
  ASSERT_FALSE(host_->questions().empty());
  EXPECT_NE(host_->questions().back().message.find("node"), std::string::npos);
  host_->confirm_answers = {false};
  EXPECT_EQ(install_mcp({{"name", "good"}}), failed("用户未同意该操作"));
  EXPECT_EQ(registrations().size(), 1u);

  registrations_->answer = fail(std::string("注册失败: taken"));
  EXPECT_EQ(install_mcp({{"name", "good"}}), failed("注册失败: taken"));
  EXPECT_EQ(publications_->load(), 1);
}

TEST_F(InstallActionsTest, SkillLinksNeedAnAddressAndGetATaskId) {
  EXPECT_EQ(install_skill({{"hash", "h"}, {"name", "n"}}), deeplink::deep_link_error(K::MissingParam, "url"));
  EXPECT_TRUE(skill_installs_->copy().empty());

  LogCapture log;
  EXPECT_EQ(install_skill({{"url", "https://pkg.test/s.zip"}}), std::nullopt);
  EXPECT_EQ(install_skill({{"url", "https://pkg.test/s.zip"}}), std::nullopt);
  EXPECT_EQ(install_skill({{"url", "https://pkg.test/s.zip"}, {"hash", "h7"}}), std::nullopt);
  EXPECT_EQ(install_skill({{"url", "https://pkg.test/s.zip"}, {"hash", ""}}), std::nullopt);
  auto const calls = skill_installs_->copy();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_TRUE(is_v4_uuid(calls[0].task_id)) << calls[0].task_id;
  EXPECT_TRUE(is_v4_uuid(calls[1].task_id)) << calls[1].task_id;
  EXPECT_NE(calls[0].task_id, calls[1].task_id);
  EXPECT_EQ(calls[2].task_id, "h7");
  EXPECT_EQ(calls[3].task_id, "");
  for (auto const& c : calls) {
    EXPECT_EQ(c.host, host_.get());
    EXPECT_EQ(c.url, "https://pkg.test/s.zip");
  }
  EXPECT_TRUE(log.contains("[DeepLink:install-skill] name= hash=" + calls[0].task_id + " url=https://pkg.test/s.zip"));
  EXPECT_TRUE(host_->opened().empty());
}

TEST_F(InstallActionsTest, TheSkillsInstallerReportsThroughTheSkillsHost) {
  skills::SkillsServices skills;
  auto const exe = temp_.path() / "app" / "norvel-desktop-bin";
  skills.current_exe = [exe]() -> Result<fs::path> { return exe; };
  skills.download_with_progress = refuse_download;
  skills::set_skills_services(std::move(skills));
  deeplink::DeepLinkServices wired;
  wired.clock = &clock_;
  deeplink::set_deep_link_services(wired);

  EXPECT_EQ(install_skill({{"url", "https://pkg.test/s.zip"}, {"hash", "h9"}}), std::nullopt);
  skills::set_skills_services({});
  EXPECT_TRUE(host_->events().empty());
  auto const events = host_->skills->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, skills::kInstallProgressEvent);
  EXPECT_EQ(events[0].payload["step"], "downloading");
  EXPECT_EQ(events[1].payload.dump(),
            R"({"task_id":"h9","name":"","step":"error","message":"下载失败: HTTP 404 Not Found","pct":null,"done":true,"error":true})");
}

}  // namespace
}  // namespace norvel::test
