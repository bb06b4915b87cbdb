// MCP servers through the whole program: a page adds the npm filesystem server, starts it, lists
// and calls its tools; the platform's tool calls reach it over NATS; leaving the program ends its
// process, and the next start brings the stored server back.
#include "integration/app/app_fixture.hpp"

#include <gmock/gmock.h>
#include "support/paths.hpp"

namespace norvel::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Middle part of the NATS subjects the platform side uses, as in user.<kSecret>.ping. The test
// that signs a user in hands the same string over as natsSecret, so the subjects and the sign-in
// must keep using this one constant.
std::string const kSecret = "ApoQirVxrubf6n3h";

// Serves three ends: the check in SetUp, the argument node is started with, and the identifier the
// preview is expected to return.
fs::path server_script() {
  return norvel::test::source_dir() / "tests/peers/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js";
}

// The check is an EXPECT because gtest's ASSERT macros need a function returning void. Commands
// without a result reply with a null value, which is why callers compare this with nullptr.
json ok_value(json const& reply) {
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  return reply["value"];
}

// A failure whose error is not a bare string comes back as the whole reply dumped, so the caller's
// comparison fails and prints what really arrived.
std::string error_text(json const& reply) {
  EXPECT_EQ(reply["ok"], false) << reply.dump();
  return reply["error"].is_string() ? reply["error"].get<std::string>() : reply.dump();
}

// Returns the first match, or a null json when no row has the name. A caller polling for a row
// must test is_object() before reading its fields.
json row_named(json const& list, std::string const& name) {
  for (auto const& row : list)
    if (row.value("name", "") == name) return row;
  return nullptr;
}

class AppMcpTest : public AppTest {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so without the npm package no program
  // is started. Each test calls start() itself.
  void SetUp() override { ASSERT_TRUE(fs::exists(server_script())) << "run `npm ci` in tests/peers"; }

  // A folder the server may read, holding one note.
  fs::path allowed_folder() {
    auto const allowed = home_ / "allowed";
    // The trailing newline counts: the tool results below are compared with the whole file
    // content, newline included.
    write(allowed / "note.txt", "hello from the peer\n");
    return allowed;
  }

  // Builds the text a user would paste: {"mcpServers":{"files":{"command":"node","args":[script,
  // folder]}}}. The braces decide the JSON type: a list made up only of pairs that begin with a
  // string becomes an object, while the two plain strings after "args" stay an array.
  json pasted(fs::path const& allowed) const {
    json entry = {{"command", "node"}, {"args", {server_script().string(), allowed.string()}}};
    return json{{"mcpServers", {{"files", entry}}}};
  }
};

// Takes one server through preview, add, start, call, stop and uninstall. The steps build on each
// other, since each list or status check expects the state the previous command left behind.
TEST_F(AppMcpTest, PageCommandsAnswerWithTheManagersBodiesInTextForm) {
  auto& page = start();
  auto const allowed = allowed_folder();
  auto const text = pasted(allowed).dump();

  auto preview = ok_value(page.invoke("parse_mcp_json", {{"json", text}}));
  // Compares the whole object, so a field added to the preview breaks this test. With node as the
  // command, the identifier is the script path, the first of the two arguments.
  EXPECT_EQ(preview, (json{{"name", "files"},
                           {"launch_type", "node"},
                           {"identifier", server_script().string()},
                           {"requires_install", false},
                           {"env_keys", json::array()}}));
  EXPECT_EQ(ok_value(page.invoke("parse_mcp_json_batch", {{"json", text}})).size(), 1u);

  // Failures are bare texts, whatever the command.
  struct Failure {
    std::string cmd;
    json args;
    std::string text;
  };
  // The second case has no "mcpServers" wrapper, yet its error is about the command field: the
  // entry "a" was found, and a command that is the number 1 counts as missing. The wording differs
  // between commands, for instance "in config" appears for start but not for stop.
  std::vector<Failure> const failures = {
      {"parse_mcp_json", {{"json", "{}"}}, "Cannot find MCP entry in JSON"},
      {"parse_mcp_json", {{"json", R"({"a":{"command":1}})"}}, "Missing 'command' field"},
      {"parse_mcp_json_batch", {{"json", "[]"}}, "Cannot find any MCP entries in JSON"},
      {"start_mcp_cmd", {{"name", "ghost"}}, "MCP 'ghost' not found in config"},
      {"stop_mcp_cmd", {{"name", "ghost"}}, "MCP 'ghost' not found"},
      {"install_mcp_cmd", {{"name", "ghost"}}, "MCP 'ghost' not found"},
      {"list_mcp_tools_cmd", {{"name", "ghost"}}, "MCP client 'ghost' not available"},
      {"call_mcp_tool_cmd", {{"name", "ghost"}, {"toolName", "read_text_file"}, {"args", json::object()}},
       "MCP client 'ghost' not available"},
  };
  for (auto const& f : failures) {
    // All cases share one EXPECT line, so the trace tells which command failed.
    SCOPED_TRACE(f.cmd);
    EXPECT_EQ(error_text(page.invoke(f.cmd, f.args)), f.text);
  }

  ASSERT_EQ(ok_value(page.invoke("add_mcp_cmd", {{"name", "files"}, {"json", text}})), nullptr);
  // The refused second add must leave no extra row: the list checked next holds two, the built-in
  // one and "files".
  EXPECT_EQ(error_text(page.invoke("add_mcp_cmd", {{"name", "files"}, {"json", text}})), "MCP 'files' already exists");
  auto listed = ok_value(page.invoke("list_mcps_cmd"));
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  EXPECT_EQ(listed[0]["name"], "__builtin__");
  // Adding only stores the server: it is listed as stopped with no tools until it is started.
  EXPECT_EQ(listed[1], (json{{"name", "files"},
                             {"display_name", nullptr},
                             {"launch_type", "node"},
                             {"state", "stopped"},
                             {"install_status", "not_required"},
                             {"is_builtin", false},
                             {"tool_count", 0}}));

  // Starting gets 60 s instead of invoke's default 20 s. The status is read right after the reply
  // without polling, so the reply must not come before the server is running.
  ASSERT_EQ(ok_value(page.invoke("start_mcp_cmd", {{"name", "files"}}, 60s)), nullptr) << program_->log_text();
  EXPECT_EQ(ok_value(page.invoke("get_mcp_status_cmd")), (json{{"__builtin__", "running"}, {"files", "running"}}));
  auto running = row_named(ok_value(page.invoke("list_mcps_cmd")), "files");
  EXPECT_EQ(running["state"], "running");
  // Only a lower bound, because the number of tools belongs to the npm package and may change with
  // it.
  EXPECT_GT(running["tool_count"].get<int>(), 0) << running.dump();

  auto tools = ok_value(page.invoke("list_mcp_tools_cmd", {{"name", "files"}}));
  std::vector<std::string> names;
  for (auto const& t : tools) names.push_back(t["name"].get<std::string>());
  EXPECT_THAT(names, Contains("read_text_file"));

  auto const note = (allowed / "note.txt").string();
  auto called = ok_value(page.invoke("call_mcp_tool_cmd",
                                     {{"name", "files"}, {"toolName", "read_text_file"}, {"args", {{"path", note}}}}));
  EXPECT_EQ(called["content"][0]["text"], "hello from the peer\n") << called.dump();

  // The page's forward goes the platform's way and answers a ToolCallResult, failures included.
  auto forwarded = ok_value(page.invoke("forward_mcp_request_cmd",
                                        {{"toolName", "read_text_file"}, {"arguments", {{"path", note}}}}));
  // Here the server's answer sits one level deeper than in the direct call: under "result", beside
  // "success" and "error".
  EXPECT_EQ(forwarded["success"], true) << forwarded.dump();
  EXPECT_EQ(forwarded["error"], nullptr);
  EXPECT_EQ(forwarded["result"]["content"][0]["text"], "hello from the peer\n");
  // An unknown tool is still an ok reply on the bridge; the failure shows only inside the value,
  // so ok_value passes and the body has to be compared.
  EXPECT_EQ(ok_value(page.invoke("forward_mcp_request_cmd", {{"toolName", "no_such_tool"}, {"arguments", nullptr}})),
            (json{{"error", "Tool 'no_such_tool' not found in any running MCP instance"},
                  {"result", nullptr},
                  {"success", false}}));

  EXPECT_EQ(ok_value(page.invoke("stop_mcp_cmd", {{"name", "files"}})), nullptr);
  // A stopped server keeps its entry; only the uninstall below brings the list back to the
  // built-in row alone.
  EXPECT_EQ(ok_value(page.invoke("get_mcp_status_cmd"))["files"], "stopped");
  EXPECT_EQ(ok_value(page.invoke("uninstall_mcp_cmd", {{"name", "files"}})), nullptr);
  EXPECT_EQ(ok_value(page.invoke("list_mcps_cmd")).size(), 1u);
}

// The progress of one install as the page hears it, up to its last report.
std::vector<json> install_reports(PageClient& page) {
  std::vector<json> reports;
  // The 20 s apply to each report, not to the whole install. If reports stop early, the ones
  // gathered so far are returned, so callers check the last one. Reading removes reports from the
  // page's queue, so a second call begins with the next install's.
  while (auto next = page.next_event("mcp:install-progress", 20s)) {
    reports.push_back(*next);
    if ((*next)["done"] == true) break;
  }
  return reports;
}

TEST_F(AppMcpTest, MarketInstallOpensTheMcpWindowWaitsForItAndReportsToThePages) {
  auto& page = start();
  ASSERT_TRUE(page.listen("mcp:install-progress")["ok"]);
  // Nothing listens on the discard port, so each download fails after its first report.
  json install = {{"hash", "h-quiet"}, {"downloadUrl", "http://127.0.0.1:9/pkg.zip"}, {"envVars", json::object()},
                  {"openWindow", false}};
  // The null reply says nothing about the outcome: this install fails, and only the reports tell.
  ASSERT_EQ(ok_value(page.invoke("install_market_mcp_cmd", install)), nullptr);
  auto quiet = install_reports(page);
  ASSERT_GE(quiet.size(), 2u);
  EXPECT_EQ(quiet.front()["task_id"], "h-quiet");
  EXPECT_EQ(quiet.front()["step"], "downloading");
  EXPECT_EQ(quiet.back()["step"], "error") << quiet.back().dump();
  EXPECT_EQ(quiet.back()["error"], true);
  // Must stay ahead of the second install, which writes this very line to the same log.
  EXPECT_THAT(program_->log_text(), Not(HasSubstr("新创建 MCP 窗口")));

  // Without the flag the MCP window is made, and the install waits until its page is ready.
  install.erase("openWindow");
  // The hash comes back as task_id, so a new one tells this install's reports from the first
  // one's.
  install["hash"] = "h-window";
  ASSERT_EQ(ok_value(page.invoke("install_market_mcp_cmd", install)), nullptr);
  ASSERT_TRUE(program_->wait_log("[MCP] 新创建 MCP 窗口，等待前端 ready..."));
  PageClient mcp_page(port(), "mcp");
  // The program listens only from the moment it waits, so the page repeats its signal until heard.
  ASSERT_TRUE(wait_until(10s, [&] {
    EXPECT_EQ(mcp_page.emit("mcp:window-ready")["ok"], true);
    return program_->log_text().find("[WindowUtils] 'mcp:window-ready' 信号已收到") != std::string::npos;
  }));
  // Read from the first page, not from mcp_page: the reports reach the listening page even when
  // the install has its own window.
  auto windowed = install_reports(page);
  ASSERT_FALSE(windowed.empty());
  EXPECT_EQ(windowed.back()["task_id"], "h-window");
  EXPECT_EQ(windowed.back()["step"], "error") << windowed.back().dump();
}

TEST_F(AppMcpTest, ThePlatformsCallsReachTheServerWhichEndsAndReturnsWithTheProgram) {
  auto& page = start();
  auto const allowed = allowed_folder();
  ASSERT_EQ(ok_value(page.invoke("add_mcp_cmd", {{"name", "files"}, {"json", pasted(allowed).dump()}})), nullptr);
  ASSERT_EQ(ok_value(page.invoke("start_mcp_cmd", {{"name", "files"}}, 60s)), nullptr) << program_->log_text();

  // Subscribed before the sign-in, since core NATS does not keep messages for later subscribers.
  int const sync_sub = peer_->subscribe("user." + kSecret + ".sync_instances");
  ASSERT_EQ(ok_value(page.invoke("set_current_user", {{"userId", "u-mcp"}, {"token", "t"}, {"natsSecret", kSecret}})),
            nullptr);
  ASSERT_TRUE(wait_until(Program::step_limit, [&] { return request("user." + kSecret + ".ping", "", 500).has_value(); }))
      << program_->log_text();

  // The published instances carry the running server with its tools.
  json files;
  // Early snapshots may lack the server or show it in another state, so messages are read until
  // one fits. files lives outside the lambda to show the last row seen on failure.
  ASSERT_TRUE(wait_until(20s, [&] {
    auto sync = peer_->next_message(sync_sub, 5s);
    if (!sync) return false;
    files = row_named(json::parse((*sync)["data"].get<std::string>())["instances"], "files");
    return files.is_object() && files["status"] == "running";
  })) << files.dump();
  EXPECT_EQ(files["launch_type"], "node");
  EXPECT_FALSE(files["tools"].empty());

  auto note = (allowed / "note.txt").string();
  // The call names only the tool; the program has to find the server that offers it, as the log
  // line checked below shows.
  auto reply = call_tool(kSecret, "read_text_file", {{"path", note}});
  EXPECT_EQ(reply["content"][0]["text"], "hello from the peer\n") << reply.dump();
  // The log reaches its file a moment after the reply: its writer gathers lines.
  EXPECT_TRUE(program_->wait_log("[CMD_TRACE]   Cache hit: tool 'read_text_file' → MCP 'files'")) << program_->log_text();

  // The server's process does not outlive the program.
  auto const status = json::parse(read_text(home_ / "config/norvel_desktop_cn/mcps/files/runtime/status.json"));
  ASSERT_TRUE(status["pid"].is_number()) << status.dump();
  auto const proc = fs::path("/proc") / std::to_string(status["pid"].get<int>());
  // Proves the path was there while the server ran; otherwise its absence after the exit would
  // mean nothing.
  ASSERT_TRUE(fs::exists(proc));
  EXPECT_EQ(page.invoke("exit_app")["value"], nullptr);
  EXPECT_EQ(program_->wait_exit(), 0);
  EXPECT_THAT(program_->log_text(), HasSubstr("[MCP] 退出前结束 1 个 MCP 服务进程"));
  // Checked once, without polling: the server must be gone by the time the program has exited.
  EXPECT_FALSE(fs::exists(proc));

  // The stored server is restored at the next start, without any page asking.
  auto& again = launch();
  // Waits for the restore to finish before asking for the status, since no start command is sent
  // whose reply could mark that moment.
  ASSERT_TRUE(program_->wait_log("[MCP] 'files' auto-started successfully", 60s)) << program_->log_text();
  EXPECT_EQ(ok_value(again.invoke("get_mcp_status_cmd"))["files"], "running");
  auto called = ok_value(again.invoke("call_mcp_tool_cmd",
                                      {{"name", "files"}, {"toolName", "read_text_file"}, {"args", {{"path", note}}}}));
  EXPECT_EQ(called["content"][0]["text"], "hello from the peer\n") << called.dump();
  EXPECT_EQ(again.invoke("exit_app")["value"], nullptr);
  EXPECT_EQ(program_->wait_exit(), 0);
}

// Counterpart to the orderly exit above: no exit_app is sent, so the server's end cannot depend on
// the program's own shutdown steps.
TEST_F(AppMcpTest, AServerDoesNotOutliveAClientKilledOutright) {
  auto& page = start();
  // A server that keeps running when its input ends, so only its parent's death can end it.
  json entry = {{"command", "/usr/bin/python3"},
                {"args", {(source_dir() / "tests/fixtures/mcp/fake_server.py").string(), "--linger"}}};
  json config = {{"mcpServers", {{"stays", entry}}}};
  ASSERT_EQ(ok_value(page.invoke("add_mcp_cmd", {{"name", "stays"}, {"json", config.dump()}})), nullptr);
  ASSERT_EQ(ok_value(page.invoke("start_mcp_cmd", {{"name", "stays"}}, 60s)), nullptr) << program_->log_text();
  // The folder under mcps carries the name given to add_mcp_cmd, so "stays" must match in both
  // places.
  auto const status = json::parse(read_text(home_ / "config/norvel_desktop_cn/mcps/stays/runtime/status.json"));
  ASSERT_TRUE(status["pid"].is_number()) << status.dump();
  int const pid = status["pid"].get<int>();
  ASSERT_TRUE(process_alive(pid));

  program_->kill();
  // Polls, because the server's end may follow the client's with a delay.
  EXPECT_TRUE(wait_until(20s, [&] { return !process_alive(pid); })) << "server " << pid << " outlived the client";
}

}  // namespace
}  // namespace norvel::test
