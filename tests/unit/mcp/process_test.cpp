// Starting and stopping servers: status files, error output, environment, tool index.
#include "common/json_binding.hpp"
#include "mcp/commands.hpp"
#include "mcp/launch.hpp"
#include "mcp/process.hpp"
#include "mcp/redaction.hpp"
#include "mcp/supervision.hpp"
#include "platform/process_tree.hpp"
#include "runtime/task.hpp"
#include "support/log_capture.hpp"
#include "support/proc_tree.hpp"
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
    return std::make_tuple(e.state, e.last_error, e.client != nullptr || e.child != nullptr);
  });
  EXPECT_EQ(state, mcp::McpServerState::Error);
  EXPECT_EQ(last_error, "initialize failed: no such method: initialize");
  EXPECT_FALSE(has_client);

  LogCapture log;
  ASSERT_TRUE(stop("bad"));
  EXPECT_TRUE(log.contains("[MCP] 'bad' stop: already not running (state=Error)"));
  EXPECT_EQ(status_of("bad").phase, "stopped");
}

// Whatever step fails, the server's processes are gone when the start reports it: the server
// itself and what it left running in its process group.
TEST_F(ProcessTest, AStartThatFailsAtAnyStepEndsItsProcessesBeforeItReports) {
  // Room for the interpreter to start on a loaded machine; the silent cases wait this long.
  timings_.request_limit = std::chrono::seconds(6);
  apply_services();
  struct Case {
    std::string option;
    std::string phase;
    std::string error;
  };
  std::vector<Case> const cases = {
      {"--hang-on=initialize", "handshaking", "initialize failed: Request timeout"},
      {"--error-on=initialize", "handshaking", "initialize failed: no such method: initialize"},
      {"--crash-on=initialize", "handshaking", "initialize failed: Response channel closed"},
      {"--error-on=tools/list", "running", "list_tools failed: no such method: tools/list"},
      {"--hang-on=tools/list", "running", "list_tools failed: Request timeout"},
  };
  int index = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.option);
    std::string const name = "fails" + std::to_string(index++);
    auto const pid_file = temp_.path() / (name + ".pid");
    auto const escapee_file = temp_.path() / (name + ".escapee");
    // Where trees are held by their sessions, one that left its session is out of reach by
    // design, and none is started.
    bool const detached = platform::tree_hold() == platform::TreeHold::cgroup;
    std::vector<std::string> options{c.option, "--grandchild=" + pid_file.string()};
    if (detached) options.push_back("--escapee=" + escapee_file.string());
    auto started = register_and_start(fake_config(name, options));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, c.error);
    auto const status = status_of(name);
    EXPECT_EQ(status.phase, c.phase);
    EXPECT_EQ(status.error, c.error);
    ASSERT_TRUE(status.pid);
    auto const server_pid = static_cast<int>(*status.pid);
    auto alive = [](int pid) {
      auto stat = proc_stat(pid);
      return stat && stat->state != 'Z';
    };
    EXPECT_FALSE(alive(server_pid));
    // Ended with the tree, also the one that left the group; whoever adopted them collects them a
    // moment later.
    int const grandchild = std::stoi(file_text(pid_file));
    int const escapee = detached ? std::stoi(file_text(escapee_file)) : 0;
    EXPECT_TRUE(wait_until([&] { return !alive(grandchild) && (escapee == 0 || !alive(escapee)); },
                           std::chrono::seconds(1)));
    EXPECT_EQ(with_manager([&](mcp::McpManager& m) {
                auto const& e = m.servers.at(name);
                return std::make_tuple(e.state, e.child == nullptr, e.client == nullptr);
              }),
              std::make_tuple(mcp::McpServerState::Error, true, true));
  }
}

// The entry reads "running" only once the server has answered its handshake; before that it
// keeps what it read before the start.
TEST_F(ProcessTest, AServerReadsRunningOnlyOnceItsHandshakeSucceeded) {
  timings_.request_limit = std::chrono::seconds(3);
  apply_services();
  store({fake_config("mute", {"--hang-on=initialize"})});
  (void)run(mcp::get_mcp_statuses());
  auto start = runtime::spawn(rt_, "start", []() -> boost::asio::awaitable<Result<void>> {
    auto manager = co_await mcp::lock_mcp_manager();
    co_return co_await mcp::start_mcp(manager, "mute");
  }());
  ASSERT_TRUE(wait_until([&] { return with_manager([](mcp::McpManager& m) { return m.servers.at("mute").starting; }); }));
  EXPECT_EQ(run(mcp::get_mcp_statuses()).at("mute"), "stopped");
  EXPECT_EQ(run(mcp::list_mcps_cmd()).back().state, "stopped");
  EXPECT_EQ(with_manager([](mcp::McpManager& m) { return mcp::server_state_map(m).at("mute"); }), "idle");
  // Its tools cannot be had yet: the tester and a direct call say so at once rather than wait on
  // the handshake.
  auto const listed = run(mcp::list_mcp_tools_cmd("mute"));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message, "MCP client 'mute' not available");
  auto const called = run(mcp::call_mcp_tool_cmd("mute", "echo", nlohmann::json::object()));
  ASSERT_FALSE(called);
  EXPECT_EQ(called.error().message, "MCP client 'mute' not available");
  EXPECT_TRUE(with_manager([](mcp::McpManager& m) { return m.servers.at("mute").starting; }));
  auto outcome = start.wait();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->error().message, "initialize failed: Request timeout");
  EXPECT_EQ(run(mcp::get_mcp_statuses()).at("mute"), "error");

  timings_.request_limit = std::chrono::seconds(20);  // room for the interpreter on a loaded machine
  apply_services();
  ASSERT_TRUE(register_and_start(fake_config("talks")));
  EXPECT_EQ(run(mcp::get_mcp_statuses()).at("talks"), "running");
}

// A stop while a start waits for its handshake ends the start and its process.
TEST_F(ProcessTest, AStopDuringTheHandshakeEndsTheStart) {
  store({fake_config("slowpoke", {"--hang-on=initialize"})});
  (void)run(mcp::get_mcp_statuses());
  auto start = runtime::spawn(rt_, "start", []() -> boost::asio::awaitable<Result<void>> {
    auto manager = co_await mcp::lock_mcp_manager();
    co_return co_await mcp::start_mcp(manager, "slowpoke");
  }());
  // Its process is started (the spawn runs without the lock, the entry marked starting first).
  ASSERT_TRUE(wait_until([&] {
    return with_manager([](mcp::McpManager& m) { return m.servers.at("slowpoke").starting && m.servers.at("slowpoke").child; });
  }));
  auto const pid = with_manager([](mcp::McpManager& m) { return static_cast<int>(m.servers.at("slowpoke").child->pid()); });
  ASSERT_TRUE(stop("slowpoke"));
  auto outcome = start.wait();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);
  auto stat = proc_stat(pid);
  EXPECT_TRUE(!stat || stat->state == 'Z');
  EXPECT_EQ(status_of("slowpoke").phase, "stopped");
  EXPECT_EQ(run(mcp::get_mcp_statuses()).at("slowpoke"), "stopped");
}

TEST_F(ProcessTest, ErrorOutputIsCutPerLineAndItsLogMovedAsideAtItsCap) {
  timings_.stderr_line_cap = 1000;
  timings_.stderr_log_cap = 20'000;
  apply_services();
  LogCapture log;
  ASSERT_TRUE(register_and_start(fake_config("loud", {"--stderr-flood=100000", "--stderr-long=50000"})));
  auto const log_file = server_dir("loud") / "runtime" / "stderr.log";
  auto const older = server_dir("loud") / "runtime" / "stderr.log.1";
  ASSERT_TRUE(wait_until([&] {
    auto lines = file_lines(log_file);
    return !lines.empty() && lines.back() == "after long";
  })) << file_text(log_file).substr(0, 200);
  EXPECT_TRUE(fs::exists(older));
  for (auto const& file : {log_file, older}) {
    EXPECT_LE(fs::file_size(file), 20'000u) << file;
    for (auto const& line : file_lines(file)) EXPECT_LE(line.size(), 1000u);
  }
  auto lines = file_lines(log_file);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], std::string(1000, 'L'));
  EXPECT_TRUE(log.contains("[MCP] 'loud' wrote a stderr line longer than 1000 bytes; the rest of it is dropped (1 such lines)"));
  // The flood before the handshake held nothing up, and the server still answers.
  EXPECT_TRUE(call("loud", "echo", json{{"k", 1}}));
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
      // The first start lets go of the lock for its handshake.
      if (manager->servers.at("twice").starting) {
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
  // A flag's value is masked whatever it holds; the folder shows in the working folder.
  EXPECT_TRUE(log.contains("\"--record=<redacted>\"] (cwd=" + server_dir("envsrv").string() + ")")) << log.joined();
}

TEST_F(ProcessTest, LaunchCommandsAreFoundByTheRuntimeManagerBesideTheProgramOrInTheDevelopmentTree) {
  auto const exe = temp_.path() / "tree" / "out" / "bin" / "norvel-desktop";
  fs::create_directories(exe.parent_path());
  fs::create_directories(temp_.path() / "tree" / "norvel-desktop" / "tools");
  std::ofstream(temp_.path() / "tree" / "norvel-desktop" / "tools" / "dev.py") << "";
  std::ofstream(exe.parent_path() / "beside.py") << "";
  auto const node_bin = temp_.path() / "own" / "node" / "bin";
  mcp::McpServices s = mcp::mcp_services();
  s.current_exe = [exe]() -> Result<fs::path> { return exe; };
  s.resolve_command = [](std::string_view command) -> Result<fs::path> {
    if (command == "node" || command == "python") return fs::path("/opt/own") / command;
    return fail("{} not found. Please install it or ensure it's in PATH.", command);
  };
  s.runtime_path_entries = [=] { return std::vector<fs::path>{node_bin}; };
  mcp::set_mcp_services(s);
  struct Case {
    std::string command;
    std::string program;
  };
  std::vector<Case> const cases = {
      {"node", "/opt/own/node"},
      {"python", "/opt/own/python"},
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
    // What a runner starts in turn is found in the runtime folders first.
    auto path = std::find_if(plan->env.begin(), plan->env.end(), [](auto const& e) { return e.first == "PATH"; });
    ASSERT_NE(path, plan->env.end());
    EXPECT_THAT(path->second, StartsWith(node_bin.string() + ":")) << c.command;
  }
}

// With the program's own Node.js installed and another node on the system's search path, a
// server runs the program's own; the system's serves only while the own one is missing.
TEST_F(ProcessTest, ServersRunTheProgramsOwnNodeOverTheSystems) {
  auto const own_dir = temp_.path() / "own";
  auto const own = own_dir / "nodejs" / "bin";
  auto const system = temp_.path() / "usr-bin";
  for (auto const& dir : {own, system}) {
    fs::create_directories(dir);
    for (auto const* name : {"node", "npx"}) {
      std::ofstream(dir / name) << "#!/bin/sh\n";
      fs::permissions(dir / name, fs::perms::owner_all);
    }
  }
  env_.set("NORVEL_RUNTIMES_DIR", own_dir.string());
  env_.set("PATH", system.string() + ":" + std::string(std::getenv("PATH")));
  for (auto const* name : {"node", "npx"}) {
    auto config = fake_config("node-server");
    config.launch.command = name;
    auto plan = mcp::plan_mcp_launch(config);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->program, (own / name).string());
  }
  fs::remove_all(own_dir / "nodejs");
  auto config = fake_config("node-server");
  config.launch.command = "node";
  EXPECT_EQ(mcp::plan_mcp_launch(config)->program, (system / "node").string());
}

// Masked by shape, whatever the secret is called: the value after or glued to any flag, user-info,
// URL path segments and query values, header values, assignments, key formats and generated
// tokens; commands, flag names and what names the server stay readable.
TEST(McpLaunchLog, SecretsInLaunchArgumentsAreMaskedByShape) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    Args shown;
  };
  std::vector<Case> const cases = {
      // Values after a flag, as the next argument or after "=", whatever the flag's name.
      {{"--pat", "S1", "--Pat=S1", "--port", "8080", "--x.y=S1"},
       {"--pat", "<redacted>", "--Pat=<redacted>", "--port", "<redacted>", "--x.y=<redacted>"}},
      {{"--api-key", "-S2", "--api-key=-S2", "--key", "--", "-S2"},
       {"--api-key", "<redacted>", "--api-key=<redacted>", "--key", "--", "-S<redacted>"}},
      // Values glued to a short flag, and a short flag that takes the next one too (Go's flags).
      {{"-pS3", "-p", "S3", "-p=S3", "-token", "S3", "-kS3"},
       {"-p<redacted>", "-p", "<redacted>", "-p=<redacted>", "-t<redacted>", "<redacted>", "-k<redacted>"}},
      // An authorisation scheme and its credential, as one argument or two.
      {{"--authorization", "Bearer", "S4", "--authorization", "Bearer S4", "--authorization=Bearer S4"},
       {"--authorization", "<redacted>", "<redacted>", "--authorization", "<redacted>", "--authorization=<redacted>"}},
      {{"--header=Authorization: Bearer S5", "-H", "X-Api-Key: S5", "--header", "X-Trace: S5", "Authorization: Bearer S5"},
       {"--header=Authorization: <redacted>", "-H", "X-Api-Key: <redacted>", "--header", "X-Trace: <redacted>",
        "Authorization: <redacted>"}},
      // User-info with and without a scheme; path segments, query values and pairs in fragments.
      {{"user:S6@host", "user:S6@host:5432/db", "admin:S6@10.0.0.1", "git@github.com"},
       {"<redacted>@host", "<redacted>@host:5432/db", "<redacted>@10.0.0.1", "git@github.com"}},
      {{"https://hooks.example.com/services/T0/B0/S7", "https://u:S7@example.com/mcp/?key=S7&region=eu#top",
        "http://h/cb#access_token=S7&state=s"},
       {"https://hooks.example.com/<redacted>/<redacted>/<redacted>/<redacted>",
        "https://<redacted>@example.com/<redacted>/?key=<redacted>&region=<redacted>#top",
        "http://h/<redacted>#access_token=<redacted>&state=<redacted>"}},
      // Assignments keep their name; a text keeps its words but not its secrets.
      {{"API_KEY=S8", "DATABASE_URL=postgres://app:S8@db/prod", "mode=", "serve with password=S8 and token: S8"},
       {"API_KEY=<redacted>", "DATABASE_URL=<redacted>", "mode=", "serve with password=<redacted> and token: <redacted>"}},
      // Key formats and generated tokens, alone or inside a text.
      {{"sk-proj-abcdefgh123", "ghp_0123456789abcdef", "eyJhbGciOiJIUzI1NiJ9.e30.sig", "a8Fk29dLq0ZxP3vN7mR1tY5w",
        "run a8Fk29dLq0ZxP3vN7mR1tY5w now", "3f9c2a7e-81d4-4b6a-9e05-c7d21fa8b364"},
       {"<redacted>", "<redacted>", "<redacted>", "<redacted>", "run <redacted> now", "<redacted>"}},
      // Readable: flags without values, what names the server, paths, plain words and hosts.
      {{"-y", "@modelcontextprotocol/server-filesystem", "--stdio", "server.py", "-m", "mcp_server_fetch"},
       {"-y", "@modelcontextprotocol/server-filesystem", "--stdio", "server.py", "-m", "mcp_server_fetch"}},
      {{"mcp-server-production-01", "/opt/servers/mcp-server-2024/index.js", "localhost:3000", "C:\\data", "sk-learn", "serve", "--verbose"},
       {"mcp-server-production-01", "/opt/servers/mcp-server-2024/index.js", "localhost:3000", "C:\\data", "sk-learn", "serve", "--verbose"}},
      {{"--from", "git+https://tok@github.com/o/r", "-u", "x"},
       {"--from", "git+https://<redacted>@github.com/<redacted>/<redacted>", "-u", "<redacted>"}},
      {{"curl", "-u", "admin:S3cret", "-s", "hunter2"}, {"curl", "-u", "<redacted>", "-s", "<redacted>"}},
  };
  for (auto const& c : cases) EXPECT_EQ(mcp::redacted_args(c.args), c.shown) << ::testing::PrintToString(c.args);
}

TEST_F(ProcessTest, TheSpawnLineShowsNoSecret) {
  auto c = fake_config("quiet");
  c.launch.args.push_back("--api-key");
  c.launch.args.push_back("sk-live-123");
  c.launch.args.push_back("--header=Authorization: Bearer b-456");
  c.launch.args.push_back("https://u:p-789@example.com/?key=q-012");
  // The forms a list of secret names let through.
  for (auto const* arg : {"-pSECRET1", "--authorization", "Bearer", "SECRET2", "--api-key", "-SECRET3",
                          "user:SECRET4@host", "--pat", "SECRET5", "https://hooks.example.com/services/SECRET6"})
    c.launch.args.push_back(arg);
  c.env = {{"OPENAI_API_KEY", "sk-env-456"}};
  LogCapture log;
  ASSERT_TRUE(mcp::plan_mcp_launch(c));
  ASSERT_TRUE(log.contains("[MCP] spawn 'quiet': "));
  EXPECT_TRUE(log.contains(R"("--api-key", "<redacted>", "--header=Authorization: <redacted>")"));
  for (auto const& line : log.lines())
    for (auto const* secret : {"sk-live-123", "sk-env-456", "b-456", "p-789", "q-012", "SECRET"})
      EXPECT_THAT(line, ::testing::Not(HasSubstr(secret)));
}

// A reply on a line over the cap fails its call at once, not at its limit, and the server goes on
// answering.
TEST_F(ProcessTest, AReplyLineOverTheCapFailsItsCallAtOnce) {
  timings_.stdout_line_cap = 64 * 1024;
  apply_services();
  ASSERT_TRUE(register_and_start(fake_config("big", {"--tools=huge,echo"})));
  auto const t0 = std::chrono::steady_clock::now();
  auto answer = call("big", "huge", json{{"bytes", 200'000}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "Response too large: the reply line is over 65536 bytes");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << "the limit is 20 s";
  auto fits = call("big", "huge", json{{"bytes", 1000}});
  ASSERT_TRUE(fits) << fits.error().message;
  EXPECT_EQ((*fits)["content"][0]["text"], std::string(1000, 'h'));
}

// A server that closes its output and runs on answers nothing more: the supervision ends it and
// starts it again, as it does one that exited.
TEST_F(ProcessTest, AServerThatClosesItsOutputButRunsOnIsRestarted) {
  // The interpreter itself: a launcher that starts it and exits (as a version manager's shim
  // may) would show the supervision an exited process instead.
  auto config = fake_config("hush", {"--tools=hush,echo"});
  config.launch.command = "/usr/bin/python3";
  if (!fs::exists(config.launch.command)) GTEST_SKIP() << "no /usr/bin/python3";
  ASSERT_TRUE(register_and_start(config));
  auto const old_pid = with_manager([](mcp::McpManager& m) { return m.servers.at("hush").child->pid(); });
  auto hushed = call("hush", "hush", json::object());
  ASSERT_FALSE(hushed);
  EXPECT_EQ(hushed.error().message, "Response channel closed");
  auto const stat = proc_stat(static_cast<int>(old_pid));
  ASSERT_TRUE(stat && stat->state != 'Z') << "the process runs on";
  LogCapture log;
  EXPECT_EQ(run(mcp::run_watchdog_pass()), std::vector<std::string>{"hush"});
  EXPECT_TRUE(log.contains("[MCP] 'hush' closed its output while running")) << log.joined();
  auto const new_pid = with_manager([](mcp::McpManager& m) { return m.servers.at("hush").child->pid(); });
  EXPECT_NE(new_pid, old_pid);
  auto echoed = call("hush", "echo", json{{"a", 1}});
  ASSERT_TRUE(echoed) << echoed.error().message;
  EXPECT_TRUE(wait_until([&] {
    auto s = proc_stat(static_cast<int>(old_pid));
    return !s || s->state == 'Z';
  }, std::chrono::seconds(10)));
}

TEST(McpDirPlaceholder, ReplacedLeftToRightOnce) {
  EXPECT_EQ(mcp::replace_mcp_dir("${MCP_DIR}/a:${MCP_DIR}", "/d"), "/d/a:/d");
  EXPECT_EQ(mcp::replace_mcp_dir("${MCP_DIR}", "${MCP_DIR}x"), "${MCP_DIR}x");
  EXPECT_EQ(mcp::replace_mcp_dir("$MCP_DIR", "/d"), "$MCP_DIR");
}

}  // namespace
}  // namespace norvel::test
