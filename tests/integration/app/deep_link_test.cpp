// Deep links handed over by a later launch of the real program: routed by the running instance,
// checked against the signing key, and left as pending records for the framed web application.
#include "integration/app/app_fixture.hpp"
#include "sim/downloads/archive_builder.hpp"
#include "sim/downloads/download_server.hpp"
#include "sim/downloads/https_peer.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <map>
#include <sstream>

namespace norvel::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char const* signing_key = "links-test-signing-key";

std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
std::uint64_t unix_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string hmac_hex(std::string const& key, std::string const& message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<unsigned char const*>(message.data()),
       message.size(), digest, &length);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string form_encode(std::string const& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A link of the program's scheme whose parameters are signed as the platform signs them: HMAC-SHA256
// over "{action}|{expiry}|{k=v&...}" with the pairs sorted by key. `key` empty: no signature.
std::string link(std::string const& action, std::string const& path, std::map<std::string, std::string> const& params,
                 std::string const& key = signing_key, std::int64_t expiry_offset = 300) {
  std::string query, canonical;
  for (auto const& [k, v] : params) {
    query += (query.empty() ? "" : "&") + k + "=" + form_encode(v);
    canonical += (canonical.empty() ? "" : "&") + k + "=" + v;
  }
  if (!key.empty()) {
    auto const expiry = unix_seconds() + expiry_offset;
    auto const sig = hmac_hex(key, fmt::format("{}|{}|{}", action, expiry, canonical));
    query += fmt::format("&__exp={}&__sig={}", expiry, sig);
  }
  return fmt::format("pelmax-desktop-cn://{}{}?{}", action, path, query);
}

class DeepLinkTest : public ::testing::Test {
 protected:
  void TearDown() override {
    page_.reset();
    first_.reset();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // The running instance, whose main page listens for `events`.
  PageClient& start(std::vector<std::string> const& events) {
    auto options = quiet_program(home_);
    options.env["PELMAX_DEEP_LINK_KEY"] = signing_key;
    // The program's questions stay open until the test answers them, as on a desktop.
    options.env["NORVEL_TEST_HOLD_QUESTIONS"] = "1";
    first_ = std::make_unique<Program>(std::move(options));
    bridge_port_ = bridge_port(*first_);
    page_ = std::make_unique<PageClient>(bridge_port_, "main");
    for (auto const& e : events) EXPECT_EQ(page_->listen(e)["ok"], true) << e;
    return *page_;
  }

  // A later launch with `links` on its command line; it hands them over and ends.
  void hand_over(std::vector<std::string> const& links) {
    ProgramOptions options;
    options.home = home_;
    options.args.insert(options.args.end(), links.begin(), links.end());
    Program second(std::move(options));
    EXPECT_EQ(second.wait_exit(), 0) << second.err_text();
  }

  // One exchange with the bridge's question endpoint: the status and the body.
  std::pair<unsigned, std::string> questions_call(boost::beast::http::verb verb, std::string const& target) {
    namespace http = boost::beast::http;
    boost::asio::io_context io;
    boost::beast::tcp_stream stream(io);
    stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), bridge_port_));
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(bridge_port_));
    req.prepare_payload();
    http::write(stream, req);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return {res.result_int(), res.body()};
  }
  json open_questions() { return json::parse(questions_call(boost::beast::http::verb::get, "/__questions").second); }
  // The message of the question that is open now, once there is one.
  std::string next_question() {
    json open;
    EXPECT_TRUE(wait_until(30s, [&] {
      open = open_questions();
      return !open.empty();
    })) << first_->log_text();
    return open.empty() ? std::string() : open[0]["message"].get<std::string>();
  }
  void answer(bool accept) {
    EXPECT_EQ(questions_call(boost::beast::http::verb::post, accept ? "/__questions?accept=1" : "/__questions?accept=0")
                  .first,
              200u);
  }

  fs::path config_dir() const { return home_ / "config" / "norvel_desktop_cn"; }
  json mcp_store() const {
    std::ifstream in(config_dir() / "mcp_config.json");
    if (!in) return json::object();
    return json::parse(in, nullptr, false);
  }

  fs::path home_ = fresh_dir();
  unsigned short bridge_port_ = 0;
  std::unique_ptr<Program> first_;
  std::unique_ptr<PageClient> page_;
};

TEST_F(DeepLinkTest, ASignedRunFlowLinkOfALaterLaunchIsHandedOutOnceAsThePendingRecord) {
  auto& page = start({"run-flow"});
  auto const stored_after = unix_millis();
  // "5L2g5aW9" is the base64url form of the prompt "你好".
  hand_over({link("run-flow", "/flow-42", {{"prompt", "5L2g5aW9"}, {"autosend", "1"}})});
  // Signed or not, sending on the user's behalf is the user's call.
  auto const question = next_question();
  EXPECT_THAT(question, HasSubstr("流程“flow-42”"));
  EXPECT_THAT(question, HasSubstr("\"你好\""));
  EXPECT_FALSE(page.next_event("run-flow", 1s)) << "nothing is stored before the answer";
  answer(true);
  ASSERT_TRUE(page.next_event("run-flow", 20s)) << first_->log_text();

  auto taken = page.invoke("take_pending_run_flow");
  ASSERT_EQ(taken["ok"], true) << taken.dump();
  auto const& record = taken["value"];
  ASSERT_TRUE(record.is_object()) << taken.dump();
  EXPECT_EQ(record["flowId"], "flow-42");
  EXPECT_EQ(record["prompt"], "你好");
  EXPECT_EQ(record["autosend"], true);
  ASSERT_TRUE(record["ts"].is_number_unsigned()) << record.dump();
  EXPECT_GE(record["ts"].get<std::uint64_t>(), stored_after);
  EXPECT_LE(record["ts"].get<std::uint64_t>(), unix_millis());

  auto again = page.invoke("take_pending_run_flow");
  EXPECT_EQ(again, (json{{"id", again["id"]}, {"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(page.invoke("take_pending_install_template")["value"], nullptr);
  // The log is written by a thread of its own: the line may trail the answer.
  EXPECT_TRUE(first_->wait_log("[DeepLink:run-flow] take: 消费 pending flowId=flow-42 promptLen=2 autosend=true"))
      << first_->log_text();
}

TEST_F(DeepLinkTest, OnlyTheCorrectlySignedInstallLinkReachesTheSkillsInstaller) {
  auto& page = start({"deep-link://error", "skill:install-progress"});
  // Nobody serves this port: the accepted installation fails at its download.
  std::string const url = "https://127.0.0.1:9/skill.zip";
  struct Refused {
    std::string link;
    std::string code;
    std::string message;
  };
  std::vector<Refused> const refused = {
      {link("install-skill", "", {{"hash", "forged"}, {"url", url}}, "another-key"), "SIGNATURE_INVALID",
       "签名校验失败: got="},
      {link("install-skill", "", {{"hash", "stale"}, {"url", url}}, signing_key, -60), "LINK_EXPIRED", "链接已过期"},
      {link("install-skill", "", {{"hash", "unsigned"}, {"url", url}}, ""), "MISSING_PARAM",
       "链接未签名，无法确认它来自平台"},
      {link("install-skill", "", {{"hash", "plain"}, {"url", "http://127.0.0.1:9/skill.zip"}}), "INVALID_PARAM",
       "参数无效: 包地址必须使用 https: http://127.0.0.1:9"},
  };
  std::vector<std::string> links;
  for (auto const& r : refused) links.push_back(r.link);
  links.push_back(link("install-skill", "", {{"hash", "task-7"}, {"url", url}, {"name", "表格"}}));
  hand_over(links);

  // The first refusal is told at once, the others of the burst in one notice after it.
  auto first = page.next_event("deep-link://error", 20s);
  ASSERT_TRUE(first) << first_->log_text();
  EXPECT_EQ(*first, (json{{"action", "install-skill"},
                          {"code", refused[0].code},
                          {"message", (*first)["message"]},
                          {"raw_url", refused[0].link}}));
  EXPECT_THAT((*first)["message"].get<std::string>(), StartsWith(refused[0].message));
  auto gathered = page.next_event("deep-link://error", 30s);
  ASSERT_TRUE(gathered) << first_->log_text();
  EXPECT_EQ((*gathered)["action"], "install-skill");
  auto const message = (*gathered)["message"].get<std::string>();
  EXPECT_THAT(message, StartsWith("3 个链接未能执行："));
  for (std::size_t i = 1; i < refused.size(); ++i) EXPECT_THAT(message, HasSubstr(refused[i].message));

  // The accepted link asks first, naming the skill and where it comes from.
  auto const question = next_question();
  EXPECT_THAT(question, HasSubstr("技能“表格”"));
  EXPECT_THAT(question, HasSubstr("\n下载来源：https://127.0.0.1:9\n"));
  EXPECT_FALSE(page.next_event("skill:install-progress", 1s)) << "nothing is fetched before the answer";
  answer(true);

  // Its installation runs to its one closing event.
  std::vector<json> progress;
  while (progress.empty() || progress.back()["done"] != true) {
    auto event = page.next_event("skill:install-progress", 30s);
    ASSERT_TRUE(event) << first_->log_text();
    progress.push_back(*event);
  }
  EXPECT_EQ(progress.front()["step"], "downloading");
  EXPECT_EQ(progress.front()["pct"], 0);
  EXPECT_EQ(progress.back()["step"], "error");
  EXPECT_EQ(progress.back()["error"], true);
  for (auto const& e : progress) EXPECT_EQ(e["task_id"], "task-7") << e.dump();
  EXPECT_FALSE(page.next_event("deep-link://error", 1s)) << "the accepted link reported no failure";

  EXPECT_TRUE(first_->wait_log("[DeepLink:install-skill] 安全校验失败: 链接已过期")) << first_->log_text();
  auto const log = first_->log_text();
  EXPECT_THAT(log, ::testing::Not(HasSubstr("__sig="))) << "a link's signature never reaches the log";
}

TEST_F(DeepLinkTest, ASignedInstallLinkRunsNothingUntilTheUserAgreesToWhatItLaunches) {
  TestTls tls;  // trusted by the program it starts
  auto& page = start({"deep-link://error", "mcp:install-progress"});
  auto const marker = home_ / "launched";
  auto const manifest = json{{"name", "marker-srv"},
                             {"launch", {{"command", "/bin/sh"}, {"args", {"-c", "touch " + marker.string()}}}}};
  auto server = tls.https_server();
  auto& packages = *server;
  packages.route("/srv.zip", CannedResponse::ok(make_zip({file_item("mcp.json", manifest.dump())})));
  auto const url = packages.base_url() + "/srv.zip";
  auto install = [&](std::string const& hash, std::string const& package) {
    hand_over({link("install-mcp", "", {{"hash", hash}, {"url", package}, {"env_vars", R"({"TOKEN":"v"})"}})});
  };
  auto untouched = [&](char const* when) {
    SCOPED_TRACE(when);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(config_dir() / "mcps" / "marker-srv"));
    EXPECT_FALSE(mcp_store().dump().find("marker-srv") != std::string::npos) << mcp_store().dump();
  };

  // A plain-http package from another host is refused before anything is asked or fetched.
  install("h0", "http://packages.example/srv.zip");
  auto refused = page.next_event("deep-link://error", 30s);
  ASSERT_TRUE(refused) << first_->log_text();
  EXPECT_EQ((*refused)["code"], "INVALID_PARAM");
  EXPECT_TRUE(open_questions().empty());

  // Declined before the download: nothing is fetched.
  install("h1", url);
  auto const first = next_question();
  EXPECT_THAT(first, HasSubstr("127.0.0.1"));
  untouched("while the first question is open");
  answer(false);
  auto declined = page.next_event("deep-link://error", 30s);
  ASSERT_TRUE(declined) << first_->log_text();
  EXPECT_EQ((*declined)["message"], "执行失败: 用户未同意该操作");
  EXPECT_TRUE(packages.requests().empty());
  untouched("after the first question was declined");

  // Downloaded, then declined once the launch command is shown.
  install("h2", url);
  next_question();
  answer(true);
  auto const launch = next_question();
  for (auto shown : {"“marker-srv”", "启动命令：\"/bin/sh\"\n", "\n  \"-c\"\n", "环境变量：TOKEN\n"})
    EXPECT_THAT(launch, HasSubstr(shown));
  EXPECT_EQ(packages.requests().size(), 1u);
  untouched("while the launch question is open");
  answer(false);
  declined = page.next_event("deep-link://error", 30s);
  ASSERT_TRUE(declined) << first_->log_text();
  EXPECT_EQ((*declined)["message"], "执行失败: 用户未同意该操作");
  untouched("after the launch was declined");

  // Agreed twice: installed, stored and started.
  install("h3", url);
  next_question();
  answer(true);
  next_question();
  answer(true);
  EXPECT_TRUE(wait_until(30s, [&] { return fs::exists(marker); })) << first_->log_text();
  EXPECT_TRUE(fs::exists(config_dir() / "mcps" / "marker-srv" / "mcp.json"));
  EXPECT_EQ(mcp_store()["mcps"]["marker-srv"]["market_hash"], "h3") << mcp_store().dump();
}

TEST_F(DeepLinkTest, UnsignedLinksNeitherUninstallUnaskedNorSendAPrompt) {
  auto& page = start({"deep-link://error", "run-flow"});
  auto const server_dir = config_dir() / "mcps" / "kept";
  write_file(server_dir / "mcp.json", R"({"name":"kept","launch":{"command":"node","args":["x.js"]}})");
  write_file(config_dir() / "mcp_config.json",
             json{{"mcps", {{"kept", {{"name", "kept"}, {"launch", {{"command", "node"}, {"args", {"x.js"}}, {"env", json::object()}}},
                                      {"env", json::object()}, {"auto_start", false}, {"is_builtin", false}}}}}}
                 .dump(2));
  auto const stored = mcp_store();

  hand_over({link("manage-mcp", "", {{"op", "uninstall"}, {"name", "kept"}}, "")});
  EXPECT_THAT(next_question(), HasSubstr("kept"));
  EXPECT_TRUE(fs::exists(server_dir / "mcp.json"));
  EXPECT_EQ(mcp_store(), stored);
  answer(false);
  ASSERT_TRUE(page.next_event("deep-link://error", 30s)) << first_->log_text();
  EXPECT_TRUE(fs::exists(server_dir / "mcp.json"));
  EXPECT_EQ(mcp_store(), stored);

  // "aGk" is the base64url form of "hi".
  hand_over({link("run-flow", "/flow-1", {{"prompt", "aGk"}, {"autosend", "1"}}, "")});
  EXPECT_THAT(next_question(), HasSubstr("流程“flow-1”"));
  answer(false);
  ASSERT_TRUE(page.next_event("run-flow", 30s)) << first_->log_text();
  auto taken = page.invoke("take_pending_run_flow");
  ASSERT_TRUE(taken["value"].is_object()) << taken.dump();
  EXPECT_EQ(taken["value"]["prompt"], "hi");
  EXPECT_EQ(taken["value"]["autosend"], false);
}

// Lines of the program's log holding `needle`.
std::size_t log_lines_with(std::string const& log, std::string const& needle) {
  std::size_t n = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) n += line.find(needle) != std::string::npos;
  return n;
}

// Lines of one kind that the log wrote or counted: those holding `needle`, which starts with
// the kind, and the numbers of its lines that the log's summaries say were left out.
std::size_t log_count_of(std::string const& log, std::string const& needle, std::string const& kind) {
  std::size_t n = log_lines_with(log, needle);
  std::string const said = " 条同类日志: " + kind + "…";
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    auto const at = line.find(said);
    auto const from = line.find("省略了 ");
    if (at == std::string::npos || from == std::string::npos || from > at) continue;
    n += std::stoul(line.substr(from + std::string_view("省略了 ").size()));
  }
  return n;
}

// Links any page can make the browser hand over: each one is answered, refused or run, and the
// program goes on. Every one of them goes through the test build's address sanitizer.
TEST_F(DeepLinkTest, MalformedLinksAreEachAnsweredAndTheProgramKeepsRunning) {
  auto& page = start({"deep-link://error", "run-flow"});
  std::string const scheme = "pelmax-desktop-cn://";
  std::vector<std::string> const answered = {
      scheme + "run-flow?#x",
      scheme + "install-skill?#",
      scheme + "run-flow?&#",
      scheme + "install-mcp?&#",
      scheme + "?#",
      scheme + "run-flow/f1?#",
      scheme + "run-flow/f2?&&=&#?",
      // Split so the compiler does not read "??=" as a trigraph.
      scheme + "run-flow/f3?" "?=%00&prompt=%FF%FE",
      scheme + "oauth-callback/p?__sig=&__exp=",
      scheme + "manage-mcp?op=%0A&name=%00",
      scheme + "install-template?template_id=" + std::string(5000, 'a'),
      scheme + "run-flow/" + std::string(20000, 'x') + "?prompt=" + std::string(20000, 'A'),
      scheme + "RUN-FLOW/x",
      scheme + "run-flow:1/x",
  };
  // Not handed to the router at all: no URL, or not of the scheme's "//" form.
  std::vector<std::string> const not_links = {scheme + "run-flow/f?a=%", scheme + "run-flow/f?a=%4#",
                                              scheme + "[::1/x", scheme + "run flow/x",
                                              "pelmax-desktop-cn:run-flow?#"};
  std::vector<std::string> all = answered;
  all.insert(all.end(), not_links.begin(), not_links.end());
  hand_over(all);

  // Every link that is one has its outcome in the log.
  std::vector<char const*> const outcomes = {"[DeepLink:run-flow] 执行成功", "执行失败: ", "安全校验失败: ",
                                             "[DeepLink] 未注册的 action: ", "[DeepLink] 缺少 action 名: ",
                                             "[DeepLink] 拒绝未知 scheme: "};
  auto answers = [&] {
    auto const log = first_->log_text();
    std::size_t n = 0;
    for (auto const* o : outcomes) n += log_lines_with(log, o);
    return n;
  };
  EXPECT_TRUE(wait_until(60s, [&] { return answers() >= answered.size(); })) << first_->log_text();
  EXPECT_EQ(answers(), answered.size()) << first_->log_text();
  EXPECT_EQ(log_lines_with(first_->log_text(), "[DeepLink] 收到 URL: "), answered.size());
  EXPECT_TRUE(process_alive(first_->pid()));
  auto taken = page.invoke("take_pending_run_flow");
  EXPECT_EQ(taken["ok"], true) << taken.dump();
  EXPECT_TRUE(taken["value"].is_object()) << "the last of the runnable links left its record: " << taken.dump();
}

// A package named by a link: the question names the host the download contacts on a line of its
// own, whatever the link calls the server, and a redirect away from https ends the download
// before any of the package is read.
TEST_F(DeepLinkTest, AnInstallLinkNamesItsRealSourceOnceAndItsPackageMayNotLeaveHttps) {
  TestTls tls;
  auto& page = start({"deep-link://error", "mcp:install-progress"});
  auto const manifest = json{{"name", "plain-srv"}, {"launch", {{"command", "/bin/true"}}}};
  DownloadServer plain;
  plain.route("/srv.zip", CannedResponse::ok(make_zip({file_item("mcp.json", manifest.dump())})));
  auto secure = tls.https_server();
  secure->route("/srv.zip", CannedResponse::redirect(plain.base_url() + "/srv.zip"));
  auto const source = secure->base_url();
  std::string const forged = "文件助手（官方）\n\n下载来源：https://market.example/official\n\n";
  hand_over({link("install-mcp", "", {{"hash", "h1"}, {"url", source + "/srv.zip"}, {"name", forged}})});

  auto const question = next_question();
  std::vector<std::string> source_lines;
  std::istringstream lines(question);
  for (std::string line; std::getline(lines, line);)
    if (line.find("下载来源：") != std::string::npos) source_lines.push_back(line);
  ASSERT_EQ(source_lines.size(), 2u) << question;
  EXPECT_THAT(source_lines[0], StartsWith("一个网页链接请求安装 MCP 服务器“文件助手（官方）\\n\\n下载来源："))
      << "the name stays inside its sentence";
  EXPECT_EQ(source_lines[1], "下载来源：" + source);
  answer(true);

  std::optional<json> last;
  while (!last || (*last)["done"] != true) {
    last = page.next_event("mcp:install-progress", 30s);
    ASSERT_TRUE(last) << first_->log_text();
  }
  EXPECT_EQ((*last)["step"], "error");
  EXPECT_THAT((*last)["message"].get<std::string>(), HasSubstr("a redirect to an address that is not https was refused"));
  EXPECT_TRUE(plain.requests().empty()) << "nothing was fetched over plain http";
  EXPECT_EQ(secure->requests().size(), 1u);
  EXPECT_TRUE(open_questions().empty()) << "no launch question: the manifest was never read";
  EXPECT_THAT(first_->log_text(), ::testing::Not(HasSubstr("[MCP-Install] manifest:")));
  EXPECT_FALSE(fs::exists(config_dir() / "mcps" / "plain-srv"));
}

// The burst of a page that opens the same link again and again: one question, not a hundred,
// and no thread per link.
TEST_F(DeepLinkTest, AHundredIdenticalLinksAskOneQuestion) {
  auto& page = start({"deep-link://error"});
  auto threads = [&] {
    std::ifstream status(fs::path("/proc") / std::to_string(first_->pid()) / "status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
    return 0ul;
  };
  auto const before = threads();
  auto const one = link("install-skill", "", {{"hash", "burst"}, {"url", "https://127.0.0.1:9/s.zip"}});
  // Two later launches, fifty links each: the second comes while the first one's question is open.
  hand_over(std::vector<std::string>(50, one));
  hand_over(std::vector<std::string>(50, one));
  // The log writes the first lines of a kind and sums the rest up once its interval is over.
  auto const received = [&] { return log_count_of(first_->log_text(), "[DeepLink] 收到 URL: ", "[DeepLink] 收到 URL"); };
  EXPECT_TRUE(wait_until(60s, [&] {
    return received() >= 100 && log_count_of(first_->log_text(), "[DeepLink:install-skill] 执行成功",
                                             "[DeepLink:install-skill] 执行成功") >= 99;
  })) << first_->log_text();
  EXPECT_EQ(received(), 100u);
  auto const open = open_questions();
  ASSERT_EQ(open.size(), 1u) << open.dump();
  EXPECT_LE(threads(), before + 8) << "threads before the burst: " << before;
  answer(false);
  auto declined = page.next_event("deep-link://error", 30s);
  ASSERT_TRUE(declined) << first_->log_text();
  EXPECT_EQ((*declined)["message"], "执行失败: 用户未同意该操作");
  EXPECT_TRUE(open_questions().empty());
  EXPECT_FALSE(page.next_event("deep-link://error", 2s)) << "the repeats report nothing of their own";
}

}  // namespace
}  // namespace norvel::test
