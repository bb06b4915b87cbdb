// Starting and stopping servers: status files, error output, environment, tool index.
#include "common/json_binding.hpp"
#include "mcp/launch.hpp"
#include "mcp/process.hpp"
#include "support/log_capture.hpp"
#include "unit/mcp/mcp_fixture.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gmock/gmock.h>

#include <algorithm>
#include <sstream>

namespace norvel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ProcessTest : public McpTest {
 protected:
  common::McpRuntimeStatus status_of(std::string const& name) {
    auto s = common::read_json_text<common::McpRuntimeStatus>(file_text(server_dir(name) / "runtime" / "status.json"));
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    return s ? *s : common::McpRuntimeStatus{};
  }
  Result<void> stop(std::string name) {
    return run([](std::string n) -> boost::asio::awaitable<Result<void>> {
      auto manager = co_await mcp::lock_mcp_manager();
      co_return co_await mcp::stop_mcp(*manager, n);
    }(std::move(name)));
  }
  Result<json> call(std::string server, std::string tool, json args) {
    return run([](std::string s, std::string t, json a) -> boost::asio::awaitable<Result<json>> {
      mcp::ClientHandle client;
      {
        auto manager = co_await mcp::lock_mcp_manager();
        client = mcp::get_client(*manager, s);
      }
      if (!client) co_return fail(std::string("no client"));
      auto guard = co_await client->lock.lock();
      co_return co_await client->client->call_tool(t, std::move(a));
    }(std::move(server), std::move(tool), std::move(args)));
  }
};

TEST_F(ProcessTest, StartWritesRunningStatusAndIndexesToolsStopUndoesIt) {
  LogCapture log;
  ASSERT_TRUE(register_and_start(fake_config("srv", {"--tools=alpha,beta"})));
  auto running = status_of("srv");
  EXPECT_EQ(running.phase, "running");
  EXPECT_TRUE(running.ok);
  EXPECT_TRUE(running.pid);
  EXPECT_EQ(running.tools, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(running.tools_count, 2u);
  EXPECT_FALSE(running.error);
  EXPECT_GT(running.updated_at, 1'600'000'000'000);
  EXPECT_EQ(with_manager([](mcp::McpManager& m) { return m.tool_index; }),
            (std::unordered_map<std::string, std::string>{{"alpha", "srv"}, {"beta", "srv"}}));
  EXPECT_TRUE(log.contains("[MCP] 'srv' process started"));
  EXPECT_TRUE(log.contains("[MCP] 'srv' initialized"));
  EXPECT_TRUE(log.contains("[MCP] 'srv' tool index built: 2 tools"));

  // A second start of a running server changes nothing, not even the status file.
  auto const before = file_text(server_dir("srv") / "runtime" / "status.json");
  ASSERT_TRUE(register_and_start(fake_config("other")));
  ASSERT_TRUE(run([]() -> boost::asio::awaitable<Result<void>> {
    auto manager = co_await mcp::lock_mcp_manager();
    co_return co_await mcp::start_mcp(manager, "srv");
  }()));
  EXPECT_EQ(file_text(server_dir("srv") / "runtime" / "status.json"), before);

  ASSERT_TRUE(stop("srv"));
  auto stopped = status_of("srv");
  EXPECT_EQ(stopped.phase, "stopped");
  EXPECT_TRUE(stopped.ok);
  EXPECT_FALSE(stopped.pid);
  EXPECT_TRUE(stopped.tools.empty());
  EXPECT_EQ(with_manager([](mcp::McpManager& m) {
              auto const& s = m.servers.at("srv");
              return std::make_tuple(mcp::state_name(s.state), s.child == nullptr, s.client == nullptr,
                                     m.tool_index.size());
            }),
            std::make_tuple(std::string_view("stopped"), true, true, std::size_t{2}));  // other's echo and env
  EXPECT_EQ(stop("nope").error().message, "MCP 'nope' not found");
}

TEST_F(ProcessTest, FailedHandshakeKeepsTheStderrTailAndMarksError) {
  ASSERT_EQ(register_and_start(fake_config("bad", {"--stderr-lines=40", "--error-on=initialize"})).error().message,
            "initialize failed: no such method: initialize");
  auto s = status_of("bad");
  EXPECT_EQ(s.phase, "handshaking");
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.error, "initialize failed: no such method: initialize");
  // The status holds the last lines read when the handshake failed (at most 30, in order); the
  // reader runs beside the handshake, so it may not have reached line 40 yet.
  ASSERT_TRUE(s.stderr_tail);
  std::vector<int> numbers;
  std::istringstream lines(*s.stderr_tail);
  for (std::string line; std::getline(lines, line);) {
    ASSERT_EQ(line.rfind("stderr line ", 0), 0u) << line;
    numbers.push_back(std::stoi(line.substr(12)));
  }
  ASSERT_FALSE(numbers.empty());
  int const last = numbers.back();
  EXPECT_EQ(numbers.size(), static_cast<std::size_t>(std::min(30, last))) << *s.stderr_tail;
  for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1) << *s.stderr_tail;
  // The tail itself keeps the last 30 of 40 lines.
  mcp::StderrTail tail;
  std::string expected;
  for (int i = 1; i <= 40; ++i) {
    tail.push("stderr line " + std::to_string(i));
    if (i > 10) expected += (i == 11 ? "" : "\n") + std::string("stderr line ") + std::to_string(i);
  }
  EXPECT_EQ(tail.joined(), expected);
  EXPECT_TRUE(wait_until([&] { return file_lines(server_dir("bad") / "runtime" / "stderr.log").size() == 40; }));
  EXPECT_EQ(file_lines(server_dir("bad") / "runtime" / "stderr.log").front(), "stderr line 1");

  auto const [state, last_error, has_client] = with_manager([](mcp::McpManager& m) {
    auto const& e = m.servers.at("bad");
    return std::make_tuple(e.state, e.last_error, e.client != nullptr);
  });
  EXPECT_EQ(state, mcp::McpServerState::Error);
  EXPECT_EQ(last_error, "initialize failed: no such method: initialize");
  EXPECT_TRUE(has_client);

  LogCapture log;
  ASSERT_TRUE(stop("bad"));
  EXPECT_TRUE(log.contains("[MCP] 'bad' stop: already not running (state=Error)"));
  EXPECT_EQ(status_of("bad").phase, "stopped");
}

// A start lets go of the manager during its handshake; the entry may be replaced meanwhile, as a
// reinstall does, and the new entry's own start must not have its outcome overwritten by the old.
TEST_F(ProcessTest, AStartWhoseEntryIsReplacedDuringItsHandshakeLeavesTheNewEntryAlone) {
  using namespace boost::asio::experimental::awaitable_operators;
  using Outcomes = std::tuple<Result<void>, Result<void>>;
  ASSERT_TRUE(with_manager([](mcp::McpManager& m) {
    return bool(mcp::register_server(m, fake_config("twice", {"--hang-on=initialize"})));
  }));
  auto first = []() -> boost::asio::awaitable<Result<void>> {
    auto manager = co_await mcp::lock_mcp_manager();
    co_return co_await mcp::start_mcp(manager, "twice");
  };
  auto replace = []() -> boost::asio::awaitable<Result<void>> {
    while (true) {
      auto manager = co_await mcp::lock_mcp_manager();
      // Running is set before the first start lets go of the lock for its handshake.
      if (manager->servers.at("twice").state == mcp::McpServerState::Running) {
        (void)mcp::unregister_server(*manager, "twice");
        if (auto r = mcp::register_server(*manager, fake_config("twice", {"--tools=fresh"})); !r) co_return r.error();
        co_return co_await mcp::start_mcp(manager, "twice");
      }
      manager.unlock();
      co_await runtime::system_clock().sleep_for(std::chrono::milliseconds(5));
    }
  };
  auto [old_start, new_start] = run([](auto first, auto replace) -> boost::asio::awaitable<Outcomes> {
    co_return co_await (first() && replace());
  }(first, replace));
  // The old process was ended by the replacement, so its handshake failed.
  ASSERT_FALSE(old_start);
  EXPECT_THAT(old_start.error().message, StartsWith("initialize failed: "));
  ASSERT_TRUE(new_start) << new_start.error().message;
  auto const [state, last_error, pid] = with_manager([](mcp::McpManager& m) {
    auto const& e = m.servers.at("twice");
    return std::make_tuple(e.state, e.last_error, e.child ? e.child->pid() : 0u);
  });
  EXPECT_EQ(state, mcp::McpServerState::Running);
  EXPECT_EQ(last_error, std::nullopt);
  auto const status = status_of("twice");
  EXPECT_EQ(status.phase, "running");
  EXPECT_EQ(status.pid, pid);
  EXPECT_EQ(with_manager([](mcp::McpManager& m) { return m.tool_index; }),
            (std::unordered_map<std::string, std::string>{{"fresh", "twice"}}));
}

TEST_F(ProcessTest, ErrorOutputThatIsNotUtf8IsKeptAndReadingGoesOn) {
  ASSERT_TRUE(register_and_start(fake_config("bytes", {"--bad-lines"})));
  // Each call makes the server write to its error output again; a closed pipe would kill it.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(call("bytes", "echo", json{{"i", i}})) << i;
  auto const log_file = server_dir("bytes") / "runtime" / "stderr.log";
  ASSERT_TRUE(wait_until([&] { return file_lines(log_file).size() == 4; })) << file_text(log_file);
  auto const lines = file_lines(log_file);
  EXPECT_EQ(lines[0], "bad \uFFFD\uFFFD stderr");
  EXPECT_EQ(lines[3], "call 5");  // ids 1 and 2 went to the handshake
  auto alive = with_manager([](mcp::McpManager& m) { return m.servers.at("bytes").child->has_exited(); });
  ASSERT_TRUE(alive);
  EXPECT_FALSE(*alive);
}

TEST_F(ProcessTest, ToolListingFailureAndSpawnFailureStatuses) {
  EXPECT_EQ(register_and_start(fake_config("nolist", {"--error-on=tools/list"})).error().message,
            "list_tools failed: no such method: tools/list");
  auto s = status_of("nolist");
  EXPECT_EQ(s.phase, "running");
  EXPECT_FALSE(s.ok);
  EXPECT_TRUE(with_manager([](mcp::McpManager& m) { return m.tool_index.empty(); }));

  auto missing = fake_config("missing");
  missing.launch.command = (temp_.path() / "no-such-program").string();
  auto started = register_and_start(missing);
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().message, StartsWith("Failed to spawn '" + missing.launch.command + "': No such file"));
  auto failed = status_of("missing");
  EXPECT_EQ(failed.phase, "spawning");
  EXPECT_FALSE(failed.pid);
  EXPECT_EQ(failed.error, started.error().message);

  env_.clear("XDG_CONFIG_HOME").clear("HOME");
  EXPECT_EQ(register_and_start(fake_config("nodir")).error().message, "MCP 'nodir': cannot determine mcp dir");
}

TEST_F(ProcessTest, ServersRunInTheirFolderWithTheirEnvironment) {
  auto c = fake_config("envsrv", {"--record=${MCP_DIR}/received.jsonl"});
  c.launch.env = {{"A", "launch"}, {"B", "launch"}, {"MCP_DIR", "bogus"}};
  c.env = {{"B", "config"}, {"LITERAL", "${MCP_DIR}"}};
  LogCapture log;
  ASSERT_TRUE(register_and_start(c));
  auto answer = call("envsrv", "env", json{{"names", {"A", "B", "MCP_DIR", "NORVEL_CONFIG_DIR", "LITERAL"}}});
  ASSERT_TRUE(answer) << answer.error().message;
  auto seen = json::parse((*answer)["content"][0]["text"].get<std::string>());
  EXPECT_EQ(fs::path(seen["cwd"].get<std::string>()), server_dir("envsrv"));
  EXPECT_EQ(seen["env"], (json{{"A", "launch"},
                               {"B", "config"},
                               {"MCP_DIR", server_dir("envsrv").string()},
                               {"NORVEL_CONFIG_DIR", config_dir().string()},
                               {"LITERAL", "${MCP_DIR}"}}));
  EXPECT_TRUE(fs::exists(server_dir("envsrv") / "received.jsonl"));
  EXPECT_TRUE(log.contains("[MCP] spawn 'envsrv': "));
  EXPECT_TRUE(log.contains("\"--record=" + server_dir("envsrv").string() + "/received.jsonl\"] (cwd=" +
                           server_dir("envsrv").string() + ")"));
}

TEST_F(ProcessTest, LaunchCommandsAreFoundByTheRuntimesBesideTheProgramOrInTheDevelopmentTree) {
  auto const exe = temp_.path() / "tree" / "out" / "bin" / "norvel-desktop";
  fs::create_directories(exe.parent_path());
  fs::create_directories(temp_.path() / "tree" / "norvel-desktop" / "tools");
  std::ofstream(temp_.path() / "tree" / "norvel-desktop" / "tools" / "dev.py") << "";
  std::ofstream(exe.parent_path() / "beside.py") << "";
  // The program's own runtimes: node's folder holds node, npx and a python, which only the
  // runtime manager's lookup decides on; uv's holds uv and a uvx that is not executable.
  auto const node_bin = temp_.path() / "runtimes" / "node" / "bin";
  auto const uv_bin = temp_.path() / "runtimes" / "uv";
  fs::create_directories(node_bin);
  fs::create_directories(uv_bin);
  for (auto const& p : {node_bin / "node", node_bin / "npx", node_bin / "python", uv_bin / "uv", uv_bin / "uvx"}) {
    std::ofstream(p) << "#!/bin/sh\n";
    if (p.filename() != "uvx") fs::permissions(p, fs::perms::owner_all);
  }
  mcp::McpServices s = mcp::mcp_services();
  s.current_exe = [exe]() -> Result<fs::path> { return exe; };
  s.resolve_command = [](std::string_view command) -> Result<fs::path> {
    if (command == "node" || command == "uvx" || command == "python") return fs::path("/usr/bin") / command;
    return fail("{} not found. Please install it or ensure it's in PATH.", command);
  };
  s.runtime_path_entries = [=] { return std::vector<fs::path>{node_bin, uv_bin}; };
  mcp::set_mcp_services(s);
  struct Case {
    std::string command;
    std::string program;
  };
  std::vector<Case> const cases = {
      {"node", (node_bin / "node").string()},
      {"npx", (node_bin / "npx").string()},
      {"uv", (uv_bin / "uv").string()},
      {"uvx", "/usr/bin/uvx"},
      {"python", "/usr/bin/python"},
      {"deno", "deno"},
      {"tools/dev.py", (temp_.path() / "tree" / "norvel-desktop" / "tools" / "dev.py").string()},
      {"./beside.py", (exe.parent_path() / "./beside.py").string()},
      {"missing/x.py", "missing/x.py"},
      {"/abs/missing", "/abs/missing"},
      {"${MCP_DIR}/run.py", (server_dir("plan") / "run.py").string()},
  };
  for (auto const& c : cases) {
    auto config = fake_config("plan");
    config.launch.command = c.command;
    auto plan = mcp::plan_mcp_launch(config);
    ASSERT_TRUE(plan) << c.command;
    EXPECT_EQ(plan->program, c.program) << c.command;
    EXPECT_EQ(plan->cwd, server_dir("plan"));
    // What a runner starts in turn is found in the same folders first.
    auto path = std::find_if(plan->env.begin(), plan->env.end(), [](auto const& e) { return e.first == "PATH"; });
    ASSERT_NE(path, plan->env.end());
    EXPECT_THAT(path->second, StartsWith(node_bin.string() + ":" + uv_bin.string() + ":")) << c.command;
  }
}

TEST(McpLaunchLog, ValuesOfSecretLookingOptionsAreRedacted) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    Args shown;
  };
  std::vector<Case> const cases = {
      {{"--api-key=sk-1", "--port=8080"}, {"--api-key=<redacted>", "--port=8080"}},
      {{"--token", "t-1", "--port", "8080"}, {"--token", "<redacted>", "--port", "8080"}},
      {{"GITHUB_PERSONAL_ACCESS_TOKEN=ghp", "API_KEY=k", "DB_PASSWORD=p"},
       {"GITHUB_PERSONAL_ACCESS_TOKEN=<redacted>", "API_KEY=<redacted>", "DB_PASSWORD=<redacted>"}},
      {{"--client-secret", "--verbose", "x"}, {"--client-secret", "--verbose", "x"}},
      {{"-y", "@scope/server-github", "--keyboard", "tokens.txt", "--password"},
       {"-y", "@scope/server-github", "--keyboard", "tokens.txt", "--password"}},
  };
  for (auto const& c : cases) EXPECT_EQ(mcp::redacted_args(c.args), c.shown) << ::testing::PrintToString(c.args);
}

TEST_F(ProcessTest, TheSpawnLineShowsNoSecret) {
  auto c = fake_config("quiet");
  c.launch.args.push_back("--api-key");
  c.launch.args.push_back("sk-live-123");
  c.env = {{"OPENAI_API_KEY", "sk-env-456"}};
  LogCapture log;
  ASSERT_TRUE(mcp::plan_mcp_launch(c));
  ASSERT_TRUE(log.contains("[MCP] spawn 'quiet': "));
  EXPECT_TRUE(log.contains(R"("--api-key", "<redacted>"])"));
  for (auto const& line : log.lines()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("sk-live-123")));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("sk-env-456")));
  }
}

TEST(McpDirPlaceholder, ReplacedLeftToRightOnce) {
  EXPECT_EQ(mcp::replace_mcp_dir("${MCP_DIR}/a:${MCP_DIR}", "/d"), "/d/a:/d");
  EXPECT_EQ(mcp::replace_mcp_dir("${MCP_DIR}", "${MCP_DIR}x"), "${MCP_DIR}x");
  EXPECT_EQ(mcp::replace_mcp_dir("$MCP_DIR", "/d"), "$MCP_DIR");
}

}  // namespace
}  // namespace norvel::test
