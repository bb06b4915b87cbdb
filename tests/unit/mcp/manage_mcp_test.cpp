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
  std::optional<DeepLinkError> link(Query q) { return run(deeplink::manage_mcp(std::move(q))); }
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
  EXPECT_EQ(link({{"op", "uninstall"}, {"name", "core"}}),
            error(DeepLinkError::Kind::ExecutionFailed, "Cannot uninstall builtin MCP 'core'"));
  EXPECT_EQ(link({{"op", "uninstall"}, {"name", "nobody"}}), std::nullopt);
  EXPECT_TRUE(wait_until([&] { return syncs_->load() == 1; }));
}

}  // namespace
}  // namespace norvel::test
