// The "manage-mcp" link action: its parameters, the remembered automatic start, its outcomes.
#include "deep_link/actions/manage_mcp.hpp"
#include "support/log_capture.hpp"
#include "unit/mcp/mcp_fixture.hpp"

namespace norvel::test {
namespace {

using deeplink::DeepLinkError;
using Query = std::map<std::string, std::string>;

class ManageMcpTest : public McpTest {
 protected:
  std::optional<DeepLinkError> link(Query q) {
    auto asked = asked_;
    auto answer = answer_;
    deeplink::ManageApproval approve = [asked, answer](deeplink::ManageOp op, std::string name,
                                                       common::McpLaunch launch) {
      return record_question(asked, answer, op, std::move(name), std::move(launch));
    };
    return run(deeplink::manage_mcp(std::move(q), std::move(approve)));
  }

  struct Asked {
    std::mutex mutex;
    std::vector<std::pair<deeplink::ManageOp, std::string>> questions;
    std::vector<common::McpLaunch> launches;
  };
  static boost::asio::awaitable<deeplink::ManageAnswer> record_question(std::shared_ptr<Asked> asked, std::shared_ptr<bool> answer,
                                                      deeplink::ManageOp op, std::string name,
                                                      common::McpLaunch launch) {
    std::lock_guard lock(asked->mutex);
    asked->questions.emplace_back(op, std::move(name));
    asked->launches.push_back(std::move(launch));
    co_return *answer ? deeplink::ManageAnswer::granted : deeplink::ManageAnswer::declined;
  }
  std::vector<std::pair<deeplink::ManageOp, std::string>> questions() {
    std::lock_guard lock(asked_->mutex);
    return asked_->questions;
  }

  std::shared_ptr<Asked> asked_ = std::make_shared<Asked>();
  std::shared_ptr<bool> answer_ = std::make_shared<bool>(true);
  static DeepLinkError error(DeepLinkError::Kind kind, std::string detail) {
    DeepLinkError e;
    e.kind = kind;
    e.detail = std::move(detail);
    return e;
  }
};

TEST_F(ManageMcpTest, ParametersAreCheckedBeforeAnythingHappens) {
  using K = DeepLinkError::Kind;
  struct Case {
    Query query;
    DeepLinkError expected;
    bool logged;
  };
  std::vector<Case> const cases = {
      {{}, error(K::MissingParam, "op"), false},
      {{{"name", "x"}}, error(K::MissingParam, "op"), false},
      {{{"op", "bogus"}}, error(K::MissingParam, "name"), false},
      {{{"op", "Start"}, {"name", "x"}}, error(K::InvalidParam, "unknown op 'Start' (expect start|stop|uninstall)"), true},
      {{{"op", ""}, {"name", "x"}}, error(K::InvalidParam, "unknown op '' (expect start|stop|uninstall)"), true},
  };
  for (auto const& c : cases) {
    LogCapture log;
    EXPECT_EQ(link(c.query), c.expected);
    EXPECT_EQ(log.contains("[DeepLink:manage-mcp] op="), c.logged);
  }
  EXPECT_EQ(error(K::MissingParam, "op").message(), "缺少必需参数: op");
  EXPECT_EQ(error(K::InvalidParam, "x").code(), "INVALID_PARAM");
  EXPECT_EQ(error(K::ExecutionFailed, "y").message(), "执行失败: y");
  EXPECT_FALSE(std::filesystem::exists(config_dir()));
}

TEST_F(ManageMcpTest, StartAndStopRememberTheAutomaticStart) {
  EXPECT_EQ(link({{"op", "start"}, {"name", "s"}}), error(DeepLinkError::Kind::ExecutionFailed, "MCP 's' not found in config"));
  store({fake_config("s", {}, false)});
  LogCapture log;
  // The manager's table lacks the server; the link registers it first.
  EXPECT_EQ(link({{"op", "start"}, {"name", "s"}}), std::nullopt);
  EXPECT_TRUE(log.contains("[DeepLink:manage-mcp] op=start name=s"));
  EXPECT_TRUE(mcp::load_mcp_store().mcps.at("s").auto_start);
  EXPECT_EQ(with_manager([](mcp::McpManager& m) { return mcp::mcp_status_texts(m).at("s"); }), "running");
  EXPECT_TRUE(wait_until([&] { return syncs_->load() == 1; }));

  EXPECT_EQ(link({{"op", "stop"}, {"name", "s"}}), std::nullopt);
  EXPECT_FALSE(mcp::load_mcp_store().mcps.at("s").auto_start);
  EXPECT_EQ(with_manager([](mcp::McpManager& m) { return mcp::mcp_status_texts(m).at("s"); }), "stopped");
  EXPECT_TRUE(wait_until([&] { return syncs_->load() == 2; }));
  EXPECT_EQ(link({{"op", "stop"}, {"name", "ghost"}}), error(DeepLinkError::Kind::ExecutionFailed, "MCP 'ghost' not found"));
}

TEST_F(ManageMcpTest, AFailedStartKeepsTheFlagAndUninstallIsThePagesOne) {
  auto builtin = fake_config("core", {"--error-on=initialize"}, false);
  builtin.is_builtin = true;
  store({builtin});
  auto failed = link({{"op", "start"}, {"name", "core"}});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind, DeepLinkError::Kind::ExecutionFailed);
  EXPECT_EQ(failed->detail.rfind("initialize failed: ", 0), 0u);
  EXPECT_TRUE(mcp::load_mcp_store().mcps.at("core").auto_start);
  auto const asked = questions().size();
  EXPECT_EQ(link({{"op", "uninstall"}, {"name", "core"}}),
            error(DeepLinkError::Kind::ExecutionFailed, "Cannot uninstall builtin MCP 'core'"));
  EXPECT_EQ(questions().size(), asked) << "a builtin server is refused before anyone is asked";
}

TEST_F(ManageMcpTest, NothingChangesUnlessTheUserAgrees) {
  using deeplink::ManageOp;
  using K = DeepLinkError::Kind;
  auto running = fake_config("on", {}, true);
  store({running, fake_config("off", {}, false)});
  std::filesystem::create_directories(server_dir("on"));
  std::filesystem::create_directories(server_dir("stray"));
  ASSERT_EQ(link({{"op", "start"}, {"name", "on"}}), std::nullopt);
  auto const stored = mcp::load_mcp_store();
  auto status = [&](std::string const& name) {
    return with_manager([&](mcp::McpManager& m) { return mcp::mcp_status_texts(m).at(name); });
  };
  ASSERT_EQ(status("on"), "running");
  asked_->questions.clear();

  *answer_ = false;
  struct Case {
    std::string op, name;
    ManageOp asked;
  };
  std::vector<Case> const cases = {
      {"start", "off", ManageOp::Start}, {"stop", "on", ManageOp::Stop}, {"uninstall", "on", ManageOp::Uninstall}};
  for (auto const& c : cases) {
    EXPECT_EQ(link({{"op", c.op}, {"name", c.name}}), error(K::ExecutionFailed, "用户未同意该操作")) << c.op;
    ASSERT_FALSE(questions().empty());
    EXPECT_EQ(questions().back(), std::make_pair(c.asked, c.name));
  }
  EXPECT_EQ(mcp::load_mcp_store(), stored);
  EXPECT_TRUE(std::filesystem::exists(server_dir("on")));
  EXPECT_EQ(status("on"), "running");
  EXPECT_EQ(status("off"), "stopped");

  // A server that is not configured is neither asked about nor removed.
  *answer_ = true;
  auto const before = questions().size();
  EXPECT_EQ(link({{"op", "uninstall"}, {"name", "stray"}}), error(K::ExecutionFailed, "MCP 'stray' not found in config"));
  EXPECT_EQ(questions().size(), before);
  EXPECT_TRUE(std::filesystem::exists(server_dir("stray")));

  // Agreed, the uninstall goes through; the question named what the server runs.
  EXPECT_EQ(link({{"op", "uninstall"}, {"name", "on"}}), std::nullopt);
  EXPECT_EQ(asked_->launches.back(), running.launch);
  EXPECT_FALSE(std::filesystem::exists(server_dir("on")));
  EXPECT_FALSE(mcp::load_mcp_store().mcps.contains("on"));
}

}  // namespace
}  // namespace norvel::test
