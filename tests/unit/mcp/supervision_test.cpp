// Start-up restore, the watchdog's restarts, the status map and tool lists.
#include "builtin_tools/registry.hpp"
#include "mcp/call_tool.hpp"
#include "mcp/commands.hpp"
#include "mcp/supervision.hpp"
#include "support/log_capture.hpp"
#include "unit/mcp/mcp_fixture.hpp"
#include "runtime/fake_clock.hpp"
#include "runtime/task.hpp"

#include <gmock/gmock.h>

namespace norvel::test {
namespace {

using nlohmann::json;

class SupervisionTest : public McpTest {
 protected:
  void crash(std::string const& server) {
    auto pid = with_manager([&](mcp::McpManager& m) { return m.servers.at(server).child->pid(); });
    (void)run(mcp::run_tool_call("crash", json::object()));
    ASSERT_TRUE(wait_until([&] {
      return with_manager([&](mcp::McpManager& m) {
        auto& s = m.servers.at(server);
        if (!s.child || s.child->pid() != pid) return true;
        auto e = s.child->has_exited();
        return e && *e;
      });
    }));
  }
  std::tuple<mcp::McpServerState, std::uint32_t, std::optional<std::string>> entry(std::string const& name) {
    return with_manager([&](mcp::McpManager& m) {
      auto const& s = m.servers.at(name);
      return std::make_tuple(s.state, s.restart_count, s.last_error);
    });
  }
};

TEST_F(SupervisionTest, CrashedServersAreRestartedThreeTimesThenMarkedFailed) {
  ASSERT_TRUE(register_and_start(fake_config("w", {"--tools=crash"})));
  EXPECT_TRUE(run(mcp::run_watchdog_pass()).empty());
  EXPECT_EQ(syncs_->load(), 0);

  LogCapture log;
  for (int round = 1; round <= 3; ++round) {
    crash("w");
    EXPECT_EQ(run(mcp::run_watchdog_pass()), std::vector<std::string>{"w"}) << round;
    EXPECT_EQ(entry("w"), std::make_tuple(mcp::McpServerState::Running, std::uint32_t(round), std::optional<std::string>()));
    EXPECT_TRUE(log.contains(fmt::format("[MCP] 'w' process exited, attempting restart ({}/3)", round)));
  }
  EXPECT_TRUE(log.contains(R"([MCP] Watchdog restarted: ["w"])"));
  EXPECT_EQ(syncs_->load(), 3);

  crash("w");
  EXPECT_TRUE(run(mcp::run_watchdog_pass()).empty());
  EXPECT_EQ(entry("w"), std::make_tuple(mcp::McpServerState::Error, 3u,
                                        std::optional<std::string>("Exceeded max restart count (3)")));
  EXPECT_TRUE(log.contains("[MCP] 'w' exceeded max restart count (3), marking as error"));
  EXPECT_EQ(syncs_->load(), 3);
}

TEST_F(SupervisionTest, AFailedRestartLeavesTheServerInError) {
  ASSERT_TRUE(register_and_start(fake_config("r", {"--tools=crash"})));
  // The next start cannot spawn: the server's folder is replaced by a file.
  crash("r");
  std::filesystem::remove_all(server_dir("r"));
  std::ofstream(server_dir("r")) << "x";
  EXPECT_TRUE(run(mcp::run_watchdog_pass()).empty());
  auto [state, count, last_error] = entry("r");
  EXPECT_EQ(state, mcp::McpServerState::Error);
  EXPECT_EQ(count, 1u);
  EXPECT_THAT(last_error.value_or(""), ::testing::StartsWith("Restart failed: Failed to spawn '"));
  EXPECT_THAT(last_error.value_or(""), ::testing::HasSubstr("Not a directory"));
}

// A restart that dies in its handshake is one attempt, and the next pass tries again; a server that
// then comes up is running with the attempts it used.
TEST_F(SupervisionTest, ARestartThatDiesInItsHandshakeIsOneAttemptAndIsTriedAgain) {
  auto const sick = temp_.path() / "sick";
  ASSERT_TRUE(register_and_start(fake_config("flaky", {"--tools=crash", "--crash-init-while=" + sick.string()})));
  std::ofstream(sick) << "";
  crash("flaky");
  LogCapture log;
  for (std::uint32_t attempt = 1; attempt <= 2; ++attempt) {
    EXPECT_TRUE(run(mcp::run_watchdog_pass()).empty()) << attempt;
    auto const [state, count, last_error] = entry("flaky");
    EXPECT_EQ(state, mcp::McpServerState::Error);
    EXPECT_EQ(count, attempt);
    EXPECT_EQ(last_error, "Restart failed: initialize failed: Response channel closed");
    EXPECT_TRUE(log.contains(fmt::format("[MCP] 'flaky' process exited, attempting restart ({}/3)", attempt)));
  }
  std::filesystem::remove(sick);
  EXPECT_EQ(run(mcp::run_watchdog_pass()), std::vector<std::string>{"flaky"});
  EXPECT_EQ(entry("flaky"), std::make_tuple(mcp::McpServerState::Running, 3u, std::optional<std::string>()));
  // A server that only fails to answer is no crash: it is not tried again by itself.
  ASSERT_FALSE(register_and_start(fake_config("refuses", {"--error-on=initialize"})));
  EXPECT_TRUE(run(mcp::run_watchdog_pass()).empty());
  EXPECT_EQ(std::get<1>(entry("refuses")), 0u);
}

// The attempts run out only for crashes close together: a server that has run healthy for the
// stated time starts again from none.
TEST_F(SupervisionTest, AServerThatRanHealthyLongEnoughGetsItsRestartsBack) {
  // Outlives the servers' clients, whose waits may still sleep on it when the test ends.
  static runtime::FakeClock clock;
  timings_.healthy_run = std::chrono::minutes(10);
  mcp::McpServices s = mcp::mcp_services();
  s.clock = &clock;
  s.timings = timings_;
  mcp::set_mcp_services(s);
  ASSERT_TRUE(register_and_start(fake_config("old", {"--tools=crash"})));
  for (std::uint32_t round = 1; round <= 3; ++round) {
    crash("old");
    ASSERT_EQ(run(mcp::run_watchdog_pass()), std::vector<std::string>{"old"});
    clock.advance(std::chrono::minutes(9));
  }
  EXPECT_EQ(std::get<1>(entry("old")), 3u);
  // Still running after ten minutes: a pass gives the attempts back, and the next crash is
  // restarted as the first.
  clock.advance(std::chrono::minutes(1));
  EXPECT_TRUE(run(mcp::run_watchdog_pass()).empty());
  EXPECT_EQ(std::get<1>(entry("old")), 0u);
  crash("old");
  LogCapture log;
  EXPECT_EQ(run(mcp::run_watchdog_pass()), std::vector<std::string>{"old"});
  EXPECT_TRUE(log.contains("[MCP] 'old' process exited, attempting restart (1/3)"));
  // A crash found only after the ten minutes counts the same.
  clock.advance(std::chrono::minutes(11));
  crash("old");
  (void)run(mcp::get_mcp_statuses());
  EXPECT_EQ(run(mcp::run_watchdog_pass()), std::vector<std::string>{"old"});
  EXPECT_EQ(std::get<1>(entry("old")), 1u);
}

TEST_F(SupervisionTest, RestoreStartsAutoStartServersAndTheWatchdog) {
  {
    LogCapture log;
    run(mcp::restore_mcp_servers());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[MCP] No MCP configs found"});
  }
  store({fake_config("auto", {"--tools=crash"}, true), fake_config("manual", {}, false),
         fake_config("broken", {"--error-on=initialize"}, true)});
  LogCapture log;
  run(mcp::restore_mcp_servers());
  EXPECT_TRUE(log.contains("[MCP] Found 3 MCP configs, restoring..."));
  EXPECT_TRUE(log.contains("[MCP] Auto-starting 'auto'"));
  EXPECT_TRUE(log.contains("[MCP] 'auto' auto-started successfully"));
  EXPECT_TRUE(log.contains("[MCP] Failed to auto-start 'broken': initialize failed: no such method: initialize"));
  EXPECT_FALSE(log.contains("Auto-starting 'manual'"));
  EXPECT_EQ(std::get<0>(entry("manual")), mcp::McpServerState::Idle);
  EXPECT_EQ(syncs_->load(), 0);

  // The watchdog started by the restore restarts a crashed server by itself, while the page's
  // list polls the status again and again.
  crash("auto");
  EXPECT_TRUE(wait_until([&] {
    (void)run(mcp::list_mcps_cmd());
    return entry("auto") == std::make_tuple(mcp::McpServerState::Running, 1u, std::optional<std::string>());
  }));
  EXPECT_TRUE(wait_until([&] { return syncs_->load() == 1; }));
  EXPECT_TRUE(log.contains("[MCP] 'auto' process exited, attempting restart (1/3)"));
}

// A server that dies during its first automatic start is supervised as one that dies later.
TEST_F(SupervisionTest, AServerThatDiesInItsFirstAutomaticStartIsSupervised) {
  // The first pass runs with the restore, the next well after the restore has ended.
  timings_.watchdog_period = std::chrono::seconds(3);
  apply_services();
  auto const sick = temp_.path() / "sick";
  std::ofstream(sick) << "";
  store({fake_config("early", {"--crash-init-while=" + sick.string()}, true)});
  LogCapture log;
  run(mcp::restore_mcp_servers());
  EXPECT_TRUE(log.contains("[MCP] Failed to auto-start 'early': initialize failed: Response channel closed"));
  std::filesystem::remove(sick);
  EXPECT_TRUE(wait_until([&] { return std::get<0>(entry("early")) == mcp::McpServerState::Running; },
                         std::chrono::seconds(30)));
  // One attempt, or two when the first pass came only after the start had failed.
  EXPECT_GE(std::get<1>(entry("early")), 1u);
  EXPECT_LE(std::get<1>(entry("early")), 2u);
  EXPECT_TRUE(log.contains("[MCP] 'early' process exited, attempting restart (1/3)"));
}

// Automatic starts run side by side: a server that never answers its handshake delays neither
// the servers stored after it nor the watchdog.
TEST_F(SupervisionTest, ASilentServerDelaysNeitherOtherAutoStartsNorTheWatchdog) {
  timings_.request_limit = std::chrono::seconds(60);
  apply_services();
  std::vector<common::McpConfig> configs = {fake_config("a-silent", {"--hang-on=initialize"}, true)};
  for (auto const* name : {"b", "c", "d"})
    configs.push_back(fake_config(name, {std::string(name) == "c" ? "--tools=crash" : "--tools=echo"}, true));
  store(configs);
  auto restore = runtime::spawn(rt_, "restore", mcp::restore_mcp_servers());
  auto running = [&](char const* name) {
    return with_manager([&](mcp::McpManager& m) {
      auto it = m.servers.find(name);
      return it != m.servers.end() && it->second.state == mcp::McpServerState::Running;
    });
  };
  ASSERT_TRUE(wait_until([&] { return running("b") && running("c") && running("d"); }, std::chrono::seconds(30)));
  EXPECT_TRUE(with_manager([](mcp::McpManager& m) { return m.servers.at("a-silent").starting; }));
  crash("c");
  EXPECT_TRUE(wait_until([&] { return entry("c") == std::make_tuple(mcp::McpServerState::Running, 1u, std::optional<std::string>()); },
                         std::chrono::seconds(30)));
  EXPECT_TRUE(with_manager([](mcp::McpManager& m) { return m.servers.at("a-silent").starting; }));
  // Stopping the silent server ends its start, and so the restore.
  ASSERT_TRUE(run(mcp::stop_mcp_cmd("a-silent")));
  EXPECT_TRUE(restore.wait());
}

TEST_F(SupervisionTest, StatusMapProbesProcessesAndIncludesTheBuiltins) {
  EXPECT_EQ(run(mcp::get_mcp_statuses()), (std::map<std::string, std::string>{{"__builtin__", "running"}}));
  store({fake_config("stored")});
  ASSERT_TRUE(register_and_start(fake_config("live", {"--tools=crash"})));
  EXPECT_EQ(run(mcp::get_mcp_statuses()),
            (std::map<std::string, std::string>{{"__builtin__", "running"}, {"live", "running"}, {"stored", "stopped"}}));
  crash("live");
  EXPECT_EQ(run(mcp::get_mcp_statuses()).at("live"), "stopped");
  EXPECT_EQ(std::get<0>(entry("live")), mcp::McpServerState::Stopped);
  // A crash that a status query found first is still restarted.
  EXPECT_EQ(run(mcp::run_watchdog_pass()), std::vector<std::string>{"live"});
  EXPECT_EQ(entry("live"), std::make_tuple(mcp::McpServerState::Running, 1u, std::optional<std::string>()));

  // A server the user stopped stays stopped, also after a crash the status query saw.
  crash("live");
  EXPECT_EQ(run(mcp::get_mcp_statuses()).at("live"), "stopped");
  ASSERT_TRUE(run(mcp::stop_mcp_cmd("live")));
  EXPECT_TRUE(run(mcp::run_watchdog_pass()).empty());
  EXPECT_EQ(std::get<0>(entry("live")), mcp::McpServerState::Stopped);
  ASSERT_TRUE(register_and_start(fake_config("kept")));
  ASSERT_TRUE(run(mcp::stop_mcp_cmd("kept")));
  EXPECT_TRUE(run(mcp::run_watchdog_pass()).empty());
}

TEST_F(SupervisionTest, ToolListsOfBuiltinsAndServersWithOneReinitialisation) {
  auto builtin = run(mcp::list_tools("__builtin__"));
  ASSERT_TRUE(builtin);
  EXPECT_EQ(builtin->size(), tools::builtin_registry().size());
  for (auto const& t : *builtin) {
    EXPECT_TRUE(t.description && !t.description->empty()) << t.name;
    EXPECT_TRUE(t.input_schema && (*t.input_schema)["type"] == "object") << t.name;
  }
  EXPECT_EQ(run(mcp::list_tools("nobody")).error().message, "MCP client 'nobody' not available");

  ASSERT_TRUE(register_and_start(fake_config("s", {"--tools=old,gone", "--fail-list-at=2", "--tools-after-reinit=old,new"})));
  LogCapture log;
  auto listed = run(mcp::list_tools("s"));
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1].name, "new");
  EXPECT_TRUE(log.contains("[MCP] 's' list_tools 失败，尝试重新初始化: not ready"));
  EXPECT_TRUE(log.contains("[MCP] 's' re-initialized, tool index rebuilt: 2 tools"));
  EXPECT_EQ(with_manager([](mcp::McpManager& m) { return m.tool_index; }),
            (std::unordered_map<std::string, std::string>{{"old", "s"}, {"new", "s"}}));

  ASSERT_TRUE(register_and_start(fake_config("t", {"--fail-list-at=2", "--fail-init-at=2"})));
  EXPECT_EQ(run(mcp::list_tools("t")).error().message, "Re-initialize failed: init refused, original: not ready");
  ASSERT_TRUE(register_and_start(fake_config("u", {"--fail-list-at=2,3"})));
  EXPECT_EQ(run(mcp::list_tools("u")).error().message, "Failed to list tools after re-init: not ready");
  // Failed relistings leave the index as the starts built it.
  EXPECT_EQ(with_manager([](mcp::McpManager& m) { return m.tool_index.at("echo"); }), "u");
}

}  // namespace
}  // namespace norvel::test
