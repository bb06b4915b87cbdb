// The MCP page commands: server list, direct calls, start, stop, uninstall and re-install.
#include "builtin_tools/registry.hpp"
#include "mcp/commands.hpp"
#include "support/log_capture.hpp"
#include "unit/mcp/mcp_fixture.hpp"

#include <gmock/gmock.h>

namespace norvel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the commands of the MCP page through run() and checks their answers against what they leave
// in the config store, the manager, the server folders and the log. Most tests write servers with
// store() first. A stored server can be started only after a status or list command has registered
// it with the manager, so one of these calls precedes the first start. The syncs_ counter shows
// how often a change was published; as it may rise after the command has returned, tests poll it
// with wait_until().
class CommandsTest : public McpTest {
 protected:
  // An empty result means either an unknown server or one without a process. Two results can
  // therefore differ just because one is empty, so a test for a new process must also check that
  // the later one holds a value.
  std::optional<std::uint32_t> pid_of(std::string const& name) {
    return with_manager([&](mcp::McpManager& m) -> std::optional<std::uint32_t> {
      auto it = m.servers.find(name);
      if (it == m.servers.end() || !it->second.child) return std::nullopt;
      return it->second.child->pid();
    });
  }
};

// The three servers end in three different states: one running, one whose handshake fails, and one
// that is not started at all.
TEST_F(CommandsTest, ServerListRowsFollowStatesStatusFilesAndToolCounts) {
  auto never = fake_config("never");
  never.display_name = "Never started";
  never.is_builtin = true;
  store({fake_config("run", {"--tools=a,b,c"}), never, fake_config("bad", {"--error-on=initialize"})});
  // Four rows are the three stored servers and the builtin one. The call is also needed for its
  // effect: it registers the stored servers, without which the starts below would answer "not
  // found".
  EXPECT_EQ(run(mcp::list_mcps_cmd()).size(), 4u);
  ASSERT_TRUE(run(mcp::start_mcp_cmd("run")));
  EXPECT_FALSE(run(mcp::start_mcp_cmd("bad")));

  auto rows = run(mcp::list_mcps_cmd());
  json listed = json::array();
  for (auto const& r : rows) listed.push_back(json::parse(common::to_compact_text(common::OrderedJson(r))));
  // Compared as text, so the order of the keys counts too. The other rows go through json, which
  // sorts its keys and so checks the values alone.
  EXPECT_EQ(common::to_compact_text(common::OrderedJson(rows.front())),
            fmt::format(R"({{"name":"__builtin__","display_name":"内置工具","launch_type":"builtin","state":"running","install_status":"not_required","is_builtin":true,"tool_count":{}}})",
                        tools::builtin_registry().size()));
  // Rows after the builtin one come by name, not in the order stored: run, never, bad are listed
  // as bad, never, run.
  EXPECT_EQ(listed[1], (json{{"name", "bad"}, {"display_name", nullptr}, {"launch_type", "python"}, {"state", "error"},
                             {"install_status", "failed"}, {"is_builtin", false}, {"tool_count", 0}}));
  EXPECT_EQ(listed[2], (json{{"name", "never"}, {"display_name", "Never started"}, {"launch_type", "python"},
                             {"state", "stopped"}, {"install_status", "not_required"}, {"is_builtin", true},
                             {"tool_count", 0}}));
  EXPECT_EQ(listed[3], (json{{"name", "run"}, {"display_name", nullptr}, {"launch_type", "python"}, {"state", "running"},
                             {"install_status", "installed"}, {"is_builtin", false}, {"tool_count", 3}}));

  // A client busy with another request is not waited for: it counts 0.
  auto busy = run([]() -> boost::asio::awaitable<std::uint64_t> {
    // Declared outside the block so that it outlives the manager's guard. Only the client's own
    // lock is still held while the listing runs.
    mcp::ClientHandle client;
    {
      auto manager = co_await mcp::lock_mcp_manager();
      client = mcp::get_client(*manager, "run");
    }
    // This same coroutine holds the lock and awaits the listing, so a listing that waited for the
    // client would never come back.
    auto held = co_await client->lock.lock();
    auto rows = co_await mcp::list_mcps_cmd();
    // The last row is "run", which counted 3 tools above, so a 0 here can only come from the held
    // lock.
    co_return rows.back().tool_count;
  }());
  EXPECT_EQ(busy, 0u);

  // Listings that take too long count 0, and are waited for side by side, not one after the
  // other.
  timings_.tool_count_limit = std::chrono::milliseconds(1500);
  apply_services();
  // The hang comes at the second tool listing, so both servers still start and it is the count for
  // the rows that gets stuck.
  store({fake_config("slow1", {"--hang-list-at=2"}), fake_config("slow2", {"--hang-list-at=2"})});
  (void)run(mcp::get_mcp_status_cmd());
  ASSERT_TRUE(run(mcp::start_mcp_cmd("slow1")));
  ASSERT_TRUE(run(mcp::start_mcp_cmd("slow2")));
  auto const asked = std::chrono::steady_clock::now();
  auto slow_rows = run(mcp::list_mcps_cmd());
  auto const took = std::chrono::steady_clock::now() - asked;
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  // Two waits of 1500 ms in a row would take at least 3000 ms. The bound of 2900 ms rules that out
  // and still leaves 1400 ms of slack for a slow machine.
  EXPECT_LT(took, std::chrono::milliseconds(2900));
  // The builtin row and the two slow servers: those of the earlier store are gone. The loop starts
  // at 1 to pass over the builtin row.
  ASSERT_EQ(slow_rows.size(), 3u);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(slow_rows[i].state, "running");
    EXPECT_EQ(slow_rows[i].tool_count, 0u);
  }
}

// The server offers a read_file of its own, so the name clashes with a builtin tool and the test
// can tell which of the two was called.
TEST_F(CommandsTest, DirectCallsPreferBuiltinToolsAndNeedAClient) {
  auto const rec = temp_.path() / "srv.jsonl";
  ASSERT_TRUE(register_and_start(fake_config("srv", {"--tools=echo,read_file", "--record=" + rec.string()})));
  auto echoed = run(mcp::call_mcp_tool_cmd("srv", "echo", json{{"v", 1}}));
  ASSERT_TRUE(echoed) << echoed.error().message;
  EXPECT_EQ((*echoed)["content"][0]["text"], R"({"v": 1})");

  (void)run(mcp::call_mcp_tool_cmd("srv", "read_file", json{{"file_path", "relative/x"}}));
  // The result of the call is dropped, as the proof lies in the server's record: no line of it may
  // name the tool.
  for (auto const& line : file_lines(rec)) EXPECT_THAT(line, ::testing::Not(HasSubstr("read_file"))) << line;
  EXPECT_EQ(run(mcp::call_mcp_tool_cmd("__builtin__", "nope", json::object())).error().message, "内置工具 'nope' 不存在");
  EXPECT_EQ(run(mcp::call_mcp_tool_cmd("ghost", "echo", json::object())).error().message, "MCP client 'ghost' not available");
  EXPECT_EQ(run(mcp::list_mcp_tools_cmd("ghost")).error().message, "MCP client 'ghost' not available");
  EXPECT_EQ(run(mcp::list_mcp_tools_cmd("srv"))->size(), 2u);
  // No server is named here; the tool name alone has to lead to "srv".
  EXPECT_EQ(run(mcp::forward_mcp_request_cmd("echo", json{{"w", 2}})).success, true);
}

TEST_F(CommandsTest, StartAndStopCommandsCheckTheirTablesAndPublish) {
  // Two tables are asked in turn. With nothing stored, the config lookup fails; once "x" is stored
  // but not registered, the manager's lookup fails, with a shorter message.
  EXPECT_EQ(run(mcp::start_mcp_cmd("x")).error().message, "MCP 'x' not found in config");
  store({fake_config("x")});
  EXPECT_EQ(run(mcp::start_mcp_cmd("x")).error().message, "MCP 'x' not found");
  EXPECT_EQ(run(mcp::stop_mcp_cmd("x")).error().message, "MCP 'x' not found");
  // None of the three refusals may publish a change.
  EXPECT_EQ(syncs_->load(), 0);

  (void)run(mcp::get_mcp_status_cmd());  // registers the stored server
  ASSERT_TRUE(run(mcp::start_mcp_cmd("x")));
  auto const pid = pid_of("x");
  // Starting a running server succeeds and keeps its process, hence the same pid. It is still
  // published, so two starts make 2.
  ASSERT_TRUE(run(mcp::start_mcp_cmd("x")));
  EXPECT_EQ(pid_of("x"), pid);
  EXPECT_TRUE(wait_until([&] { return syncs_->load() == 2; }));
  ASSERT_TRUE(run(mcp::stop_mcp_cmd("x")));
  // Stopping a stopped server succeeds as well and is published too: 2 starts and 2 stops make 4.
  ASSERT_TRUE(run(mcp::stop_mcp_cmd("x")));
  EXPECT_TRUE(wait_until([&] { return syncs_->load() == 4; }));
  EXPECT_EQ(run(mcp::get_mcp_status_cmd()).at("x"), "stopped");
}

TEST_F(CommandsTest, UninstallRemovesEverythingButRefusesBuiltins) {
  auto builtin = fake_config("core");
  builtin.is_builtin = true;
  store({fake_config("u"), builtin});
  (void)run(mcp::get_mcp_status_cmd());
  ASSERT_TRUE(run(mcp::start_mcp_cmd("u")));
  // Makes sure there is a folder to delete, or the check after the uninstall would pass for
  // nothing.
  ASSERT_TRUE(fs::exists(server_dir("u") / "runtime" / "status.json"));

  EXPECT_EQ(run(mcp::uninstall_mcp_cmd("core")).error().message, "Cannot uninstall builtin MCP 'core'");
  LogCapture log;
  ASSERT_TRUE(run(mcp::uninstall_mcp_cmd("u")));
  EXPECT_FALSE(fs::exists(server_dir("u")));
  EXPECT_TRUE(log.contains("[MCP-Install] 已删除目录: " + server_dir("u").string()));
  EXPECT_EQ(mcp::load_mcp_store().mcps.count("u"), 0u);
  EXPECT_EQ(mcp::load_mcp_store().mcps.count("core"), 1u);
  // Both tables must let go of the server: an index entry left behind would send calls of "echo"
  // to a server that is gone.
  EXPECT_FALSE(with_manager([](mcp::McpManager& m) { return m.servers.contains("u") || m.tool_index.contains("echo"); }));

  // Names that are no plain folder name never reach outside the servers' folder.
  fs::create_directories(config_dir() / "keep");
  // Each name is answered with success although no such server exists. Taken as a path, ".." would
  // lead from the servers' folder to the config folder, where "keep" and the store lie.
  for (std::string name : {"..", ".", "a\\b", "c:"}) EXPECT_TRUE(run(mcp::uninstall_mcp_cmd(name))) << name;
  EXPECT_TRUE(fs::exists(config_dir() / "keep"));
  EXPECT_TRUE(fs::exists(config_dir() / "mcp_config.json"));
  // One start, the uninstall of "u" and the four odd names make 6; the refused "core" adds
  // nothing.
  EXPECT_TRUE(wait_until([&] { return syncs_->load() >= 6; }));
}

TEST_F(CommandsTest, ReinstallStopsAndStartsAgainInTheBackground) {
  EXPECT_EQ(run(mcp::install_mcp_cmd("r")).error().message, "MCP 'r' not found");
  store({fake_config("r")});
  (void)run(mcp::get_mcp_status_cmd());
  ASSERT_TRUE(run(mcp::start_mcp_cmd("r")));
  auto const first = pid_of("r");
  // The start's own sync has to be in before the re-install, so that the rise to 2 can only mean
  // that the background work is done.
  ASSERT_TRUE(wait_until([&] { return syncs_->load() == 1; }));
  ASSERT_TRUE(run(mcp::install_mcp_cmd("r")));
  EXPECT_TRUE(wait_until([&] { return syncs_->load() == 2; }));
  auto const second = pid_of("r");
  // The pid must be there as well as differ, because an empty value would also compare unequal to
  // the first.
  EXPECT_TRUE(second && second != first);
  EXPECT_EQ(run(mcp::get_mcp_status_cmd()).at("r"), "running");
}

TEST_F(CommandsTest, MarketInstallRefusesAKnownPackageAndOpensTheWindowUnlessTold) {
  // Replaces the download with one that fails at once, so the installs below need no network and
  // end after their first events.
  download_ = [](std::string, mcp::DownloadProgress, fs::path, bool) -> boost::asio::awaitable<Result<std::uint64_t>> {
    co_return fail(std::string("下载失败: HTTP 404 Not Found"));
  };
  apply_services();
  auto known = fake_config("k");
  known.market_hash = "h1";
  known.display_name = "Known";
  store({known});
  // The hash equals the stored market_hash, so the command itself refuses, before any window
  // opens, and names the server by its display name.
  EXPECT_EQ(run(mcp::install_market_mcp_cmd("h1", "http://127.0.0.1:1/p.zip", {}, std::nullopt)).error().message,
            "'Known' 已安装，无需重复安装");
  EXPECT_TRUE(host_->windows().empty());

  ASSERT_TRUE(run(mcp::install_market_mcp_cmd("h2", "http://127.0.0.1:1/p.zip?sig=secret", {}, false)));
  // A download that fails without progress gives two events, the one for 0% and the error. The
  // second install below brings the total to 4.
  EXPECT_TRUE(wait_until([&] { return host_->payloads("mcp:install-progress").size() == 2; }));
  EXPECT_TRUE(host_->windows().empty());
  EXPECT_TRUE(host_->waits().empty());

  LogCapture log;
  ASSERT_TRUE(run(mcp::install_market_mcp_cmd("h3", "http://127.0.0.1:1/p.zip?sig=secret", {}, std::nullopt)));
  EXPECT_TRUE(wait_until([&] { return host_->payloads("mcp:install-progress").size() == 4; }));
  // The list holds a single entry, so leaving the choice open counts as yes and the earlier
  // install with false added none.
  EXPECT_EQ(host_->windows(), std::vector<json>{json({"mcp", "/mcp.html", "MCP 管理", 800.0, 600.0})});
  EXPECT_EQ(host_->waits(), std::vector<json>{json({"mcp:window-ready", 8})});
  // The logged address ends before the "?", which keeps the signature out of the log, and the
  // unset option is written as None.
  EXPECT_TRUE(log.contains("[MCP] install_market_mcp_cmd: hash=h3, url=http://127.0.0.1:1/p.zip, open_window=None"));
  EXPECT_FALSE(log.contains("secret"));
  EXPECT_EQ(host_->payloads("mcp:install-progress").back(),
            (json{{"task_id", "h3"}, {"name", ""}, {"step", "error"}, {"message", "下载失败: HTTP 404 Not Found"},
                  {"pct", nullptr}, {"done", true}, {"error", true}}));
}

}  // namespace
}  // namespace norvel::test
