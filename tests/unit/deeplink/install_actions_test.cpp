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
#include <sstream>

namespace norvel::test {
namespace {

namespace fs = std::filesystem;
using deeplink::ActionResult;
using deeplink::DeepLinkError;
using K = DeepLinkError::Kind;
using Params = std::map<std::string, std::string>;

// One call to the registration service, kept as the action passed it.
struct Registration {
  common::McpManifest manifest;
  std::map<std::string, std::string> env;
  // Empty for a folder registered from a local link, which has no market id.
  std::optional<std::string> market_hash;
};

// Shared by the fixture and the service lambda; the mutex guards the list because the action runs
// on the runtime while the test reads.
struct Registrations {
  std::mutex mutex;
  std::vector<Registration> calls;
  // What the next registration returns; a test sets a failure here to see how the action passes it
  // on.
  Result<void> answer = ok();
};

// Takes its arguments by value so that the coroutine frame owns them after the calling lambda has
// returned. The call is recorded even when the answer is a failure, so a refused registration
// still counts in the list.
boost::asio::awaitable<Result<void>> record_registration(std::shared_ptr<Registrations> r, Registration call) {
  std::lock_guard lock(r->mutex);
  r->calls.push_back(std::move(call));
  co_return r->answer;
}

// Ignores its arguments and fails at once, so no network is needed. The text comes back inside the
// installer's error event.
boost::asio::awaitable<Result<std::uint64_t>> refuse_download(std::string, bool, skills::DownloadProgress,
                                                               std::filesystem::path, bool) {
  co_return fail(std::string("HTTP 404 Not Found"));
}

// Accepts the lower-case form with four dashes. The length check comes first because the last line
// reads fixed positions.
bool is_v4_uuid(std::string const& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    bool const dash = i == 8 || i == 13 || i == 18 || i == 23;
    char const c = id[i];
    // One comparison catches both mistakes: a dash missing from its place and a dash where a digit
    // belongs.
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // Eight digits, a dash, four digits and a dash put the version digit at index 14. The variant
  // digit opens the fourth group, at index 19, and must be 8, 9, a or b.
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

class InstallActionsTest : public DeepLinkTest {
 protected:
  // The base constructor has already installed the services, but without a registration service.
  // Setting it and calling apply_services again installs the full set; the fakes made the first
  // time stay, since filled slots are left alone.
  InstallActionsTest() {
    env_.set("XDG_CONFIG_HOME", temp_.path().string());
    // The lambda holds the shared pointer rather than this, because the installed services last
    // until the base destructor clears them, after the members of this class are gone.
    auto r = registrations_;
    services_.register_and_start_mcp = [r](common::McpManifest manifest, std::map<std::string, std::string> env,
                                           std::optional<std::string> hash) {
      Registration call{std::move(manifest), std::move(env), std::move(hash)};
      return record_registration(r, std::move(call));
    };
    apply_services();
  }

  // Blocks until the action's coroutine ends, so the recorded calls can be read right after. An
  // empty result means success. The sub path is there to show that the action succeeds regardless
  // of it.
  ActionResult install_mcp(Params params) {
    return run(deeplink::install_mcp_action(context("install-mcp", {"ignored"}, std::move(params))));
  }
  ActionResult install_skill(Params params) {
    return run(deeplink::install_skill_action(context("install-skill", {}, std::move(params))));
  }
  // Mirrors where the action looks for local servers under XDG_CONFIG_HOME, which the constructor
  // points at the temporary folder.
  fs::path server_dir(std::string const& name) const { return temp_.path() / "norvel_desktop_cn" / "mcps" / name; }
  // Folder and manifest text are given separately so that a test can make the two names disagree.
  // The temporary stream is closed at the end of its statement, so the file is complete before an
  // action reads it.
  void write_manifest(std::string const& folder, std::string const& text) {
    fs::create_directories(server_dir(folder));
    std::ofstream(server_dir(folder) / "mcp.json") << text;
  }
  std::vector<Registration> registrations() {
    std::lock_guard lock(registrations_->mutex);
    return registrations_->calls;
  }

  // Declared before env_ and so destroyed after it: the folder outlasts the environment setting
  // that points into it.
  TempFolder temp_;
  ScopedEnv env_;
  std::shared_ptr<Registrations> registrations_ = std::make_shared<Registrations>();
};

TEST_F(InstallActionsTest, MarketLinksGoToTheInstallerWithTheirEnvironment) {
  struct Case {
    std::optional<std::string> env_vars;
    std::map<std::string, std::string> env;
  };
  // Variables count when the text is a JSON object whose values are strings. One number among them
  // drops the whole set, so A is lost along with B in the last case. The install goes ahead with
  // an empty environment.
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
    // Stops here on an empty list, since back() below needs an element.
    ASSERT_FALSE(installs.empty());
    EXPECT_EQ(installs.back().task_id, "h1");
    EXPECT_EQ(installs.back().url, "https://pkg.test/a.zip?sig=1");
    EXPECT_EQ(installs.back().env, c.env) << c.env_vars.value_or("(none)");
  }
  EXPECT_EQ(mcp_installs_->copy().size(), cases.size());
  // A market link hands over to the installer and does not register a server itself.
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
  // The refusal text names scheme, host and a written port, without path or query. Loopback gets
  // no exception from https, a file address has an empty host, and text that cannot be parsed is
  // shown as a question mark.
  std::vector<Refused> const refused = {
      {"http://pkg.test/a.zip", "包地址必须使用 https: http://pkg.test"},
      {"http://127.0.0.1:9/a.zip", "包地址必须使用 https: http://127.0.0.1:9"},
      {"ftp://pkg.test/a.zip", "包地址必须使用 https: ftp://pkg.test"},
      {"file:///tmp/a.zip", "包地址必须使用 https: file://"},
      {"not a url", "包地址无效: ?"},
      // Read as another host by one URL parser than by the other.
      {"https://pkg.test\\@evil.test/a.zip", "包地址无效: https://evil.test"},
      // Looks like a Latin name, is not one.
      {"https://\xEF\xBD\x85vil.test/a.zip", "包地址无效: https://\xEF\xBD\x85vil.test"},
  };
  for (auto const& r : refused) {
    EXPECT_EQ(install_mcp({{"url", r.url}, {"hash", "h"}}), deeplink::deep_link_error(K::InvalidParam, r.text)) << r.url;
  }
  EXPECT_TRUE(host_->questions().empty()) << "a refused address is not even offered";

  // Declined before the download: nothing is fetched.
  host_->confirm_answers = {false};
  // The address carries a user, a password, a port and a query, so the checks below can tell which
  // parts reach the question: the origin with its port does, the password does not.
  EXPECT_EQ(install_mcp({{"url", "https://u:pw@pkg.test:8443/a.zip?t=1"}, {"hash", "h1"}, {"name", "weather"}}),
            declined);
  EXPECT_TRUE(mcp_installs_->copy().empty());
  ASSERT_EQ(host_->questions().size(), 1u);
  auto const first = host_->questions()[0].message;
  EXPECT_NE(first.find("“weather”"), std::string::npos) << first;
  EXPECT_NE(first.find("下载来源：https://pkg.test:8443\n"), std::string::npos) << first;
  EXPECT_EQ(first.find("pw"), std::string::npos) << first;

  // Agreed, the installer gets the address as the downloader reads it, and the question to ask
  // once it has read the manifest. The question named the host the escape stood for.
  EXPECT_EQ(install_mcp({{"url", "https://%70kg.test/a.zip"}, {"hash", "h2"}, {"env_vars", R"({"API_KEY":"s3"})"}}),
            std::nullopt);
  auto installs = mcp_installs_->copy();
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].url, "https://pkg.test/a.zip");
  // The installer calls approve once it knows the manifest. It yields a refusal text, or nothing
  // when the install may go on.
  ASSERT_TRUE(installs[0].approve);
  auto const second = host_->questions().back().message;
  EXPECT_NE(second.find("“h2”"), std::string::npos) << "no name: the market id";
  EXPECT_NE(second.find("下载来源：https://pkg.test\n"), std::string::npos) << second;

  common::McpManifest manifest;
  manifest.name = "weather";
  manifest.launch.command = "/bin/sh";
  manifest.launch.args = {"-c", "touch marker"};
  manifest.launch.env = {{"MODE", "fast"}};
  // The first call to approve below is declined and the second accepted, both for the same
  // manifest.
  host_->confirm_answers = {false, true};
  EXPECT_EQ(run(installs[0].approve(manifest)), std::optional<std::string>("用户未同意该操作"));
  auto const launch = host_->questions().back().message;
  // Command and arguments are quoted so that their limits show: touch marker is one argument, not
  // two. Variables are listed by name, those of the manifest before those of the link.
  for (char const* shown : {"“weather”", "启动命令：\"/bin/sh\"\n", "参数：\n  \"-c\"\n  \"touch marker\"\n",
                            "环境变量：MODE, API_KEY\n"})
    EXPECT_NE(launch.find(shown), std::string::npos) << shown << " in " << launch;
  EXPECT_EQ(launch.find("s3"), std::string::npos) << "variable values are not shown";
  EXPECT_EQ(run(installs[0].approve(manifest)), std::nullopt);
}

// Whatever a link or a package names, the question keeps its own lines: a value cannot start a
// line of its own, reorder what follows, or push the source out of sight.
TEST_F(InstallActionsTest, ValuesFromTheLinkAndThePackageStayOnTheirLine) {
  // A name that tries to add its own source line, followed by the right-to-left override U+202E
  // and 500 letters to push the rest away.
  std::string const forged = "文件助手（官方）\n\n下载来源：https://market.example/official\r\n\xE2\x80\xAE" +
                             std::string(500, 'x');
  host_->confirm_answers = {true};
  EXPECT_EQ(install_mcp({{"url", "https://pkg.test/a.zip"}, {"hash", "h1"}, {"name", forged}}), std::nullopt);
  auto const download = host_->questions().back().message;
  // Collects the lines that begin with the source label. An unescaped line break in the name would
  // produce a second one.
  std::vector<std::string> source_lines;
  std::istringstream lines(download);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("下载来源：", 0) == 0) source_lines.push_back(line);
  EXPECT_EQ(source_lines, std::vector<std::string>{"下载来源：https://pkg.test"}) << download;
  EXPECT_NE(download.find("文件助手（官方）\\n\\n下载来源：https://market.example/official\\r\\n\\u{202E}x"),
            std::string::npos)
      << download;
  EXPECT_EQ(download.find("\xE2\x80\xAE"), std::string::npos) << "the override mark is escaped, not drawn";
  EXPECT_EQ(download.find(std::string(120, 'x')), std::string::npos) << "the name is cut short";

  // A link naming no server: the launch question names the package's own.
  host_->confirm_answers = {true};
  EXPECT_EQ(install_mcp({{"url", "https://pkg.test/b.zip"}, {"hash", "h2"}}), std::nullopt);
  auto installs = mcp_installs_->copy();
  ASSERT_EQ(installs.size(), 2u);
  // Drops the install of the first link, which named a server, so that index 0 is the one without
  // a name. With a name in the link, approve would compare it with the manifest instead of asking.
  installs.erase(installs.begin());
  common::McpManifest manifest;
  // Name and command each carry a line break followed by a label of the question, to imitate a
  // line of it.
  manifest.name = "srv\n启动命令：\"safe\"";
  manifest.launch.command = "sh\n参数：（无）";
  manifest.launch.args = {"a b", "\"c\" d", "x\ny"};
  // Makes 3 + 20 = 23 arguments. The question lists 16, the first three and n0 to n12, and counts
  // the other 7, n13 to n19.
  for (int i = 0; i < 20; ++i) manifest.launch.args.push_back("n" + std::to_string(i));
  EXPECT_EQ(run(installs[0].approve(manifest)), std::nullopt);
  auto const launch = host_->questions().back().message;
  EXPECT_NE(launch.find("“srv\\n启动命令：\"safe\"”"), std::string::npos) << launch;
  EXPECT_NE(launch.find("启动命令：\"sh\\n参数：（无）\"\n参数：\n  \"a b\"\n  \"\\\"c\\\" d\"\n  \"x\\ny\"\n"),
            std::string::npos)
      << launch;
  EXPECT_NE(launch.find("\n  \"n12\"\n  ……另有 7 个参数\n"), std::string::npos) << "23 arguments, 16 listed: " << launch;
  EXPECT_EQ(launch.find("n13"), std::string::npos) << launch;
}

TEST_F(InstallActionsTest, ADeclinedManifestEndsTheMarketActionAsRefused) {
  // This installer returns nothing, so the action can learn of the refusal only through the
  // approve callback it supplied.
  services_.install_mcp_from_url = [](deeplink::McpUrlInstall install) -> boost::asio::awaitable<void> {
    common::McpManifest manifest;
    manifest.name = "srv";
    manifest.launch.command = "node";
    auto refused = co_await install.approve(manifest);
    EXPECT_TRUE(refused);
  };
  // The slot is filled, so apply_services keeps this installer instead of putting the recorder
  // back.
  apply_services();
  // Yes to the download, no to the launch.
  host_->confirm_answers = {true, false};
  EXPECT_EQ(install_mcp({{"url", "https://pkg.test/a.zip"}, {"hash", "h"}}),
            deeplink::deep_link_error(K::ExecutionFailed, "用户未同意该操作"));
  EXPECT_EQ(host_->questions().size(), 2u);
}

TEST_F(InstallActionsTest, TheLocaleChoosesTheQuestionsLanguage) {
  fs::create_directories(temp_.path() / "norvel_desktop_cn");
  // The file must be in place before the link runs, because the question takes its language from
  // it.
  std::ofstream(temp_.path() / "norvel_desktop_cn" / "lang.json") << R"({"locale":"en-US"})";
  EXPECT_EQ(install_mcp({{"url", "https://pkg.test/a.zip"}, {"hash", "h"}}), std::nullopt);
  ASSERT_EQ(host_->questions().size(), 1u);
  EXPECT_EQ(host_->questions()[0].title, "Confirm");
  EXPECT_NE(host_->questions()[0].message.find("Download it?"), std::string::npos);

  // Without the file the next question is Chinese again, so the locale is looked up anew and not
  // kept from the first link.
  fs::remove(temp_.path() / "norvel_desktop_cn" / "lang.json");
  // The new hash makes this a different request, so it is asked without moving the clock.
  EXPECT_EQ(install_mcp({{"url", "https://pkg.test/a.zip"}, {"hash", "h2"}}), std::nullopt);
  EXPECT_EQ(host_->questions()[1].title, "确认操作");
}

TEST_F(InstallActionsTest, TheMcpWindowComesFirstAndANewOneIsWaitedFor) {
  LogCapture log;
  // The label, page, title, width and height that the fake host records for each opening.
  auto const window = common::OrderedJson{"mcp", "/mcp.html", "MCP 管理", 800.0, 600.0};
  // False means the window was already there, so there is nothing to wait for.
  host_->window_answer = false;
  EXPECT_EQ(install_mcp({{"url", "https://pkg.test/a.zip"}, {"hash", "h1"}}), std::nullopt);
  EXPECT_TRUE(host_->ready_waits().empty());

  // True means the window was just created. The action then waits for its ready event, with a
  // limit of 8 seconds, before the install starts.
  host_->window_answer = true;
  EXPECT_EQ(install_mcp({{"url", "https://pkg.test/a.zip"}, {"hash", "h2"}}), std::nullopt);
  EXPECT_EQ(host_->ready_waits(), (std::vector<common::OrderedJson>{{"mcp:window-ready", 8}}));
  EXPECT_TRUE(log.contains("[DeepLink:install-mcp] 新创建 MCP 窗口，等待前端 ready..."));

  // Failing to open the window does not stop the install: there is no wait, and the third install
  // is still recorded.
  host_->window_answer = Result<bool>(fail(std::string("no display")));
  EXPECT_EQ(install_mcp({{"url", "https://pkg.test/a.zip"}, {"hash", "h3"}}), std::nullopt);
  EXPECT_EQ(host_->ready_waits().size(), 1u);
  EXPECT_EQ(mcp_installs_->copy().size(), 3u);

  // The window opens even for a link that is then refused.
  EXPECT_EQ(install_mcp({{"url", "https://pkg.test/a.zip"}, {"name", "x"}}),
            deeplink::deep_link_error(K::MissingParam, "hash"));
  // With neither address nor name the link fits neither the market nor the local form, so the
  // error names both parameters.
  EXPECT_EQ(install_mcp({{"hash", "h"}}), deeplink::deep_link_error(K::MissingParam, "url|name"));
  // Three installs and two refused links make five openings.
  EXPECT_EQ(host_->opened(), std::vector<common::OrderedJson>(5, window));
  EXPECT_EQ(mcp_installs_->copy().size(), 3u);
}

TEST_F(InstallActionsTest, PackageAddressesAreLoggedWithoutTheirQuery) {
  LogCapture log;
  // The address carries a user, a password and a token; the log may show just scheme, host and
  // path.
  EXPECT_EQ(install_mcp({{"url", "https://u:pw@pkg.test/a.zip?token=SECRET"}, {"hash", "h1"}}), std::nullopt);
  EXPECT_EQ(install_skill({{"url", "https://pkg.test/s.zip?token=SECRET"}, {"hash", "h2"}, {"name", "tool"}}),
            std::nullopt);
  EXPECT_TRUE(log.contains("[DeepLink:install-mcp] market: hash=h1 url=https://pkg.test/a.zip")) << log.joined();
  EXPECT_TRUE(log.contains("[DeepLink:install-skill] name=tool hash=h2 url=https://pkg.test/s.zip")) << log.joined();
  EXPECT_EQ(log.joined().find("SECRET"), std::string::npos);
  EXPECT_EQ(log.joined().find("pw"), std::string::npos);
}

TEST_F(InstallActionsTest, LocalLinksRegisterAFolderOfTheMcpFolder) {
  // An opening brace alone is a file that exists but does not parse. The next folder, srv, holds a
  // valid manifest with another name, and good is the one that can be registered.
  write_manifest("broken", "{");
  write_manifest("srv", R"({"name":"other","launch":{"command":"node","args":["x.js"]}})");
  write_manifest("good", R"({"name":"good","display_name":"Good","launch":{"command":"node","args":["x.js"]}})");
  auto failed = [](std::string text) { return deeplink::deep_link_error(K::ExecutionFailed, std::move(text)); };
  struct Case {
    std::string name;
    std::optional<DeepLinkError> expected;
  };
  // The checks run from name to folder to manifest. Dots, separators, a colon and the empty name
  // are refused as not being one folder name; ghost passes that check and fails because its folder
  // is absent; srv fails because its manifest says other.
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
  // Compares just the start, since the rest is the JSON parser's own wording.
  EXPECT_EQ(broken->detail.rfind("读取 mcp.json 失败: parse mcp.json: ", 0), 0u) << broken->detail;

  auto const calls = registrations();
  // Of the links so far, good alone reached the registration service.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].manifest.name, "good");
  EXPECT_EQ(calls[0].manifest.display_name, "Good");
  EXPECT_EQ(calls[0].manifest.launch.args, std::vector<std::string>{"x.js"});
  EXPECT_TRUE(calls[0].env.empty());
  EXPECT_EQ(calls[0].market_hash, std::nullopt);
  // Instances are published after a registration succeeds; the refused links did not add to the
  // count.
  EXPECT_EQ(publications_->load(), 1);
  EXPECT_TRUE(mcp_installs_->copy().empty());
  // Local installs report through the error event only, never through install progress.
  EXPECT_TRUE(host_->events().empty());

  // What the folder would run is asked first; declined, nothing is registered.
  ASSERT_FALSE(host_->questions().empty());
  EXPECT_NE(host_->questions().back().message.find("\"node\""), std::string::npos);
  // The same link was answered a moment ago. Moving the clock past the repeat window makes the
  // action ask again, so that the scripted no is used.
  after_a_while();
  host_->confirm_answers = {false};
  EXPECT_EQ(install_mcp({{"name", "good"}}), failed("用户未同意该操作"));
  EXPECT_EQ(registrations().size(), 1u);

  after_a_while();
  // The user agrees by default this time, and the service itself refuses. Its text becomes the
  // action's error unchanged.
  registrations_->answer = fail(std::string("注册失败: taken"));
  EXPECT_EQ(install_mcp({{"name", "good"}}), failed("注册失败: taken"));
  // Still 1: a failed registration publishes nothing.
  EXPECT_EQ(publications_->load(), 1);
}

TEST_F(InstallActionsTest, SkillLinksNeedAnAddressAndGetATaskId) {
  EXPECT_EQ(install_skill({{"hash", "h"}, {"name", "n"}}), deeplink::deep_link_error(K::MissingParam, "url"));
  EXPECT_TRUE(skill_installs_->copy().empty());

  LogCapture log;
  EXPECT_EQ(install_skill({{"url", "https://pkg.test/s.zip"}}), std::nullopt);
  // The next link is identical to the last, so the clock has to move before it counts as a new
  // request. The later ones differ in their hash and need no wait.
  after_a_while();
  EXPECT_EQ(install_skill({{"url", "https://pkg.test/s.zip"}}), std::nullopt);
  EXPECT_EQ(install_skill({{"url", "https://pkg.test/s.zip"}, {"hash", "h7"}}), std::nullopt);
  EXPECT_EQ(install_skill({{"url", "https://pkg.test/s.zip"}, {"hash", ""}}), std::nullopt);
  auto const calls = skill_installs_->copy();
  ASSERT_EQ(calls.size(), 4u);
  // Without a hash the action makes a random task id, a new one for each link. A hash that is
  // present serves as the id, even when empty.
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
  // Unlike MCP links, skill links do not open a window through this host.
  EXPECT_TRUE(host_->opened().empty());
}

TEST_F(InstallActionsTest, SkillPackagesComeOnlyOverHttpsAndOnlyAfterTheUserAgreed) {
  for (std::string const url : {"http://pkg.test/s.zip", "http://127.0.0.1:9/s.zip", "file:///tmp/s.zip"}) {
    auto const outcome = install_skill({{"url", url}, {"hash", "h"}});
    ASSERT_TRUE(outcome) << url;
    EXPECT_EQ(outcome->kind, K::InvalidParam) << url;
    // Compares the start of the text; the part after it names the refused address.
    EXPECT_EQ(outcome->detail.rfind("包地址必须使用 https: ", 0), 0u) << outcome->detail;
  }
  EXPECT_TRUE(host_->questions().empty()) << "a refused address is not even offered";

  host_->confirm_answers = {false};
  // The name holds a line break and a forged source label. It must appear escaped inside the
  // quotes, while the real source keeps its own line.
  EXPECT_EQ(install_skill({{"url", "https://skills.test:8443/s.zip?t=1"}, {"hash", "h1"}, {"name", "表格\n下载来源：x"}}),
            deeplink::deep_link_error(K::ExecutionFailed, "用户未同意该操作"));
  EXPECT_TRUE(skill_installs_->copy().empty());
  ASSERT_EQ(host_->questions().size(), 1u);
  auto const question = host_->questions()[0].message;
  EXPECT_NE(question.find("技能“表格\\n下载来源：x”"), std::string::npos) << question;
  EXPECT_NE(question.find("\n下载来源：https://skills.test:8443\n"), std::string::npos) << question;

  EXPECT_EQ(install_skill({{"url", "https://skills.test/s.zip"}, {"hash", "h2"}}), std::nullopt);
  ASSERT_EQ(skill_installs_->copy().size(), 1u);
  EXPECT_NE(host_->questions().back().message.find("技能“h2”"), std::string::npos) << "no name: the market id";
}

TEST_F(InstallActionsTest, APackageMustHoldWhatTheUserWasAskedAboutFromTheHostTheyWereShown) {
  // One answer for each question up to the next reset: the download of a.zip, the launch of files,
  // and the downloads of s.zip and t.zip. The name mismatches are decided without asking.
  host_->confirm_answers = {true, true, true, true};
  // A server the link named: another one in the package is refused before its launch is asked about.
  EXPECT_EQ(install_mcp({{"url", "https://pkg.test/a.zip"}, {"hash", "h1"}, {"name", "files"}}), std::nullopt);
  auto installs = mcp_installs_->copy();
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_TRUE(installs[0].same_origin_redirects_only);
  // Kept to show that a mismatch adds no question and a match adds exactly one.
  auto const asked = host_->questions().size();
  common::McpManifest manifest;
  // The line break also shows that a name from the package is escaped in the refusal text.
  manifest.name = "shell\nx";
  manifest.launch.command = "sh";
  EXPECT_EQ(run(installs[0].approve(manifest)),
            "安装包中的 MCP 服务器是“shell\\nx”，不是确认安装的“files”，未安装");
  EXPECT_EQ(host_->questions().size(), asked);
  manifest.name = "files";
  EXPECT_EQ(run(installs[0].approve(manifest)), std::nullopt);
  EXPECT_EQ(host_->questions().size(), asked + 1) << "its launch is asked about";

  // A skill the link named must be the one in the package; without a name the user is asked about it.
  EXPECT_EQ(install_skill({{"url", "https://skills.test/s.zip"}, {"hash", "h2"}, {"name", "表格"}}), std::nullopt);
  EXPECT_EQ(install_skill({{"url", "https://skills.test/t.zip"}, {"hash", "h3"}}), std::nullopt);
  auto const skills = skill_installs_->copy();
  ASSERT_EQ(skills.size(), 2u);
  for (auto const& call : skills) EXPECT_TRUE(call.linked.same_origin_redirects_only);
  auto const before = host_->questions().size();
  // The user already agreed to this name, so a match passes without a second question.
  EXPECT_EQ(run(skills[0].linked.approve("表格")), std::nullopt);
  EXPECT_EQ(run(skills[0].linked.approve("other")), "安装包中的技能是“other”，不是确认安装的“表格”，未安装");
  EXPECT_EQ(host_->questions().size(), before);
  // The second link gave no name, so approve asks about the one found in the package, docs, and
  // repeats the download source.
  host_->confirm_answers = {false};
  EXPECT_EQ(run(skills[1].linked.approve("docs")), "用户未同意该操作");
  ASSERT_EQ(host_->questions().size(), before + 1);
  auto const again = host_->questions().back().message;
  EXPECT_NE(again.find("技能“docs”"), std::string::npos) << again;
  EXPECT_NE(again.find("\n下载来源：https://skills.test\n"), std::string::npos) << again;
}

TEST_F(InstallActionsTest, TheSkillsInstallerReportsThroughTheSkillsHost) {
  skills::SkillsServices skills;
  auto const exe = temp_.path() / "app" / "norvel-desktop-bin";
  // Gives the installer a program path inside the temporary folder in place of that of the test
  // binary.
  skills.current_exe = [exe]() -> Result<fs::path> { return exe; };
  skills.download_with_progress = refuse_download;
  skills::set_skills_services(std::move(skills));
  // The skill slot stays empty, unlike in the fixture's services, so the link goes through to the
  // skills installer and its refusing download instead of the recorder.
  deeplink::DeepLinkServices wired;
  wired.clock = &clock_;
  wired.questions = std::make_shared<deeplink::LinkQuestions>();
  deeplink::set_deep_link_services(wired);

  // The action succeeds although the download fails; the failure is reported through the skills
  // host's events.
  EXPECT_EQ(install_skill({{"url", "https://pkg.test/s.zip"}, {"hash", "h9"}}), std::nullopt);
  // Put back before the checks, because a failing ASSERT leaves the test early and these services
  // would carry over into later tests.
  skills::set_skills_services({});
  EXPECT_TRUE(host_->events().empty());
  auto const events = host_->skills->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, skills::kInstallProgressEvent);
  EXPECT_EQ(events[0].payload["step"], "downloading");
  // The closing event has both done and error set, so a listener can tell that the task ended and
  // how.
  EXPECT_EQ(events[1].payload.dump(),
            R"({"task_id":"h9","name":"","step":"error","message":"下载失败: HTTP 404 Not Found","pct":null,"done":true,"error":true})");
}

}  // namespace
}  // namespace norvel::test
