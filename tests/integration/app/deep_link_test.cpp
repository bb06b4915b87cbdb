// Deep links handed over by a later launch of the real program: routed by the running instance,
// checked against the signing key, and left as pending records for the framed web application.
#include "integration/app/app_fixture.hpp"
#include "sim/downloads/archive_builder.hpp"
#include "sim/downloads/download_server.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <map>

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
  EXPECT_THAT(first_->log_text(),
              HasSubstr("[DeepLink:run-flow] take: 消费 pending flowId=flow-42 promptLen=2 autosend=true"));
}

TEST_F(DeepLinkTest, OnlyTheCorrectlySignedInstallLinkReachesTheSkillsInstaller) {
  auto& page = start({"deep-link://error", "skill:install-progress"});
  auto const url = std::string(closed_update_server) + "/skill.zip";
  struct Refused {
    std::string link;
    std::string code;
    std::string message;
  };
  std::vector<Refused> const refused = {
      {link("install-skill", "", {{"hash", "forged"}, {"url", url}}, "another-key"), "SIGNATURE_INVALID",
       "签名校验失败: got="},
      {link("install-skill", "", {{"hash", "stale"}, {"url", url}}, signing_key, -60), "LINK_EXPIRED", "链接已过期"},
      {link("install-skill", "", {{"hash", "unsigned"}, {"url", url}}, ""), "MISSING_PARAM", "缺少必需参数: __sig"},
  };
  std::vector<std::string> links;
  for (auto const& r : refused) links.push_back(r.link);
  links.push_back(link("install-skill", "", {{"hash", "task-7"}, {"url", url}}));
  hand_over(links);

  for (auto const& r : refused) {
    SCOPED_TRACE(r.code);
    auto error = page.next_event("deep-link://error", 20s);
    ASSERT_TRUE(error) << first_->log_text();
    EXPECT_EQ((*error)["action"], "install-skill");
    EXPECT_EQ((*error)["code"], r.code);
    EXPECT_THAT((*error)["message"].get<std::string>(), StartsWith(r.message));
    EXPECT_EQ((*error)["raw_url"], r.link);
  }

  // The accepted link's installation runs to its one closing event: the package server is closed.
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

  auto const log = first_->log_text();
  EXPECT_THAT(log, HasSubstr("[DeepLink:install-skill] 安全校验失败: 链接已过期"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("__sig="))) << "a link's signature never reaches the log";
}

TEST_F(DeepLinkTest, ASignedInstallLinkRunsNothingUntilTheUserAgreesToWhatItLaunches) {
  auto& page = start({"deep-link://error", "mcp:install-progress"});
  auto const marker = home_ / "launched";
  auto const manifest = json{{"name", "marker-srv"},
                             {"launch", {{"command", "/bin/sh"}, {"args", {"-c", "touch " + marker.string()}}}}};
  DownloadServer packages;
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
  for (auto shown : {"marker-srv", "/bin/sh", "TOKEN"}) EXPECT_THAT(launch, HasSubstr(shown));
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
  ASSERT_TRUE(page.next_event("run-flow", 30s)) << first_->log_text();
  auto taken = page.invoke("take_pending_run_flow");
  ASSERT_TRUE(taken["value"].is_object()) << taken.dump();
  EXPECT_EQ(taken["value"]["prompt"], "hi");
  EXPECT_EQ(taken["value"]["autosend"], false);
}

}  // namespace
}  // namespace norvel::test
