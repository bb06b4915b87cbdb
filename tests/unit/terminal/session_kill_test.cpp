/*
 * Exercises session kills, command reports, the HTTP client's proxy choice and the removal of old
 * scripts, using a real manager whose sessions are scripted actors. Killing takes the entry and
 * its watch out before the call returns, while the actor's shutdown, the handle's call and the
 * report may come later, so those are polled or waited for. Reports go to a local recording
 * server, or to a dead port for the failure case. The log capture is declared before the manager
 * fixture so that it is destroyed after it and still takes what the teardown logs.
 */
#include "ht_integration/command_reporter.hpp"
#include "ht_integration/session_manager.hpp"
#include "support/log_capture.hpp"
#include "unit/terminal/support/http_recorder.hpp"
#include "unit/terminal/support/manager_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace norvel::terminal {
namespace {

using namespace std::chrono_literals;

// The base URL gets two extra slashes so that the kill test can see them dropped from the request
// target. The start lies 75 seconds back, which that test finds again as elapsed_secs 75.
WatchContext context_for(test::HttpRecorder const& recorder, std::string flow_session = "flow-1") {
  return WatchContext{flow_session, "user-7", "tok-secret", recorder.base_url() + "//", "make build",
                      runtime::system_clock().steady_now() - 75s};
}

TEST(SessionKill, KillsOnceReportsAndStopsTheTree) {
  test::LogCapture log;
  test::HttpRecorder recorder;
  test::ManagerFixture f;
  auto handle = std::make_shared<test::RecordingKillHandle>();
  auto actor = f.add_session("s1", context_for(recorder), "flow-1", handle);
  // Registers a watch by hand, so that the kill has one to remove and to log.
  f.manager()->watches().insert("s1", f.manager()->watches().next_token(), {});

  EXPECT_TRUE(f.run(f.manager()->kill_session("s1")));
  EXPECT_FALSE(f.run(f.manager()->kill_session("s1"))) << "the second kill finds nothing";
  EXPECT_FALSE(f.run(f.manager()->contains("s1")));
  EXPECT_FALSE(f.manager()->watches().is_watched("s1"));
  // The actor runs on the runtime's threads and may still have its shutdown message ahead of it
  // when kill_session returns.
  ASSERT_TRUE(test::eventually([&] { return actor->shutdowns() == 1; }));
  ASSERT_TRUE(test::eventually([&] { return handle->terminated == 1; }));
  ASSERT_TRUE(test::eventually([&] { return log.contains("[SESSION_MGR] kill_session 硬杀完成: session=s1"); }));
  EXPECT_TRUE(log.contains("[WATCHDOG] 注销监控（强制清理）: session=s1"));

  // The report may arrive after the kill has returned; without this wait, at(0) could throw on an
  // empty list.
  ASSERT_TRUE(recorder.wait_for(1));
  auto const req = recorder.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/flow-api/commands/report") << "trailing slashes of the base are dropped";
  EXPECT_EQ(req.headers.at("Authorization"), "Bearer tok-secret");
  EXPECT_EQ(req.headers.at("X-User-Id"), "user-7");
  EXPECT_EQ(req.headers.at("Content-Type"), "application/json");
  // Compared as text, so the alphabetical order of the keys and the lack of spaces count too.
  EXPECT_EQ(req.body,
            R"({"command":"make build","elapsed_secs":75,"ht_session_id":"s1","session_id":"flow-1","status":"killed"})");
  EXPECT_FALSE(log.contains("tok-secret")) << "the token never reaches the log";
}

TEST(SessionKill, HardKillOutcomes) {
  test::LogCapture log;
  test::ManagerFixture f;
  // Two ways a hard kill can fall short: no handle at all, and one whose terminate() returns an
  // error. Both kills still answer true, because the session was found and removed.
  f.add_session("no-handle");
  f.add_session("refused", {}, {}, std::make_shared<test::RecordingKillHandle>(false));
  EXPECT_TRUE(f.run(f.manager()->kill_session("no-handle")));
  EXPECT_TRUE(f.run(f.manager()->kill_session("refused")));
  ASSERT_TRUE(test::eventually([&] {
    return log.contains("[SESSION_MGR] kill_session 硬杀不可用（协作式关闭兜底）: session=no-handle") &&
           log.contains("[SESSION_MGR] kill_session 硬杀失败（等 stale 兜底）: session=refused");
  }));
  EXPECT_TRUE(log.contains("[KILL_HANDLE] TerminateJobObject 失败: Operation not permitted (os error 1)"));
}

TEST(SessionKill, ByFlowSessionKillsOnlyThatFlowsCommands) {
  test::LogCapture log;
  test::ManagerFixture f;
  f.add_session("a", {}, "flow-1");
  f.add_session("b", {}, "flow-2");
  f.add_session("c", {}, "flow-1");
  f.add_session("d");
  auto killed = f.run(f.manager()->kill_by_flow_sessions({"flow-1", "flow-9"}));
  // Sorted so that the comparison doesn't hang on the order in which sessions were killed. flow-9
  // matches no session and adds nothing, and "d" has no flow at all.
  std::sort(killed.begin(), killed.end());
  EXPECT_EQ(killed, (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(f.run(f.manager()->contains("b")));
  EXPECT_TRUE(f.run(f.manager()->contains("d")));
  // The expected text stops at the first quote because either id may come first in the list.
  EXPECT_TRUE(log.contains("[SESSION_MGR] kill_by_flow_sessions: 杀掉 2 条命令: [\""));

  auto count_kill_lines = [&] {
    // One local copy of the lines, so that begin and end belong to the same container.
    auto const all = log.lines();
    return std::count_if(all.begin(), all.end(),
                         [](std::string const& l) { return l.find("kill_by_flow_sessions") != std::string::npos; });
  };
  // One summary line for the whole call, not one for each session.
  EXPECT_EQ(count_kill_lines(), 1);
  EXPECT_TRUE(f.run(f.manager()->kill_by_flow_sessions({"flow-1"})).empty());
  EXPECT_EQ(count_kill_lines(), 1) << "nothing killed, nothing logged";
}

// Each parameter pairs the server's answer with whether it must kill the session.
class ReportAnswers : public ::testing::TestWithParam<std::pair<std::string, bool>> {};

TEST_P(ReportAnswers, OnlyKillTrueOrdersTheKill) {
  auto const [body, kills] = GetParam();
  test::LogCapture log;
  test::HttpRecorder recorder;
  // The handler runs on the server's thread and owns its copy of the body.
  recorder.set_handler([body = body](auto const&) { return test::HttpRecorder::Reply{200, body}; });
  test::ManagerFixture f;
  auto actor = f.add_session("s1", context_for(recorder), "flow-1");
  f.run(report_command(f.manager(), CommandReport{"s1", context_for(recorder), 40, "running"}));
  if (kills) {
    // The ordered kill may finish after report_command has returned, hence the polling.
    ASSERT_TRUE(test::eventually([&] { return !f.run(f.manager()->contains("s1")); }));
    EXPECT_TRUE(log.contains("[CMD_REPORT] 服务端指示收割（会话已停止）→ 本地硬杀: session=s1"));
  } else {
    EXPECT_TRUE(f.run(f.manager()->contains("s1")));
  }
  // With status 200 the report counts as delivered, even if the body is empty or no JSON.
  EXPECT_FALSE(log.contains("上报失败"));
}

// Only the JSON boolean true is an order: the string "true", the number 1 and a missing key are
// not.
INSTANTIATE_TEST_SUITE_P(Bodies, ReportAnswers,
                         ::testing::Values(std::pair<std::string, bool>{R"({"kill":true})", true},
                                           std::pair<std::string, bool>{R"({"kill":"true"})", false},
                                           std::pair<std::string, bool>{R"({"kill":1})", false},
                                           std::pair<std::string, bool>{R"({})", false},
                                           std::pair<std::string, bool>{"not json", false},
                                           std::pair<std::string, bool>{"", false}));

TEST(CommandReport, FailuresAreLoggedWithStatusOrTransportError) {
  test::LogCapture log;
  test::HttpRecorder recorder;
  recorder.set_handler([](auto const&) { return test::HttpRecorder::Reply{404, "no such route"}; });
  test::ManagerFixture f;
  f.run(report_command(f.manager(), CommandReport{"s1", context_for(recorder), 1, "running"}));
  EXPECT_TRUE(log.contains(
      "[CMD_REPORT] 上报失败（服务端 90s 心跳判死兜底）: status=running session=s1 err=HTTP 404 Not Found: no such route"));

  WatchContext dead = context_for(recorder);
  // Nothing is expected to listen on port 1, so the connection itself fails. What follows the
  // prefix depends on the system, so the check below stops there.
  dead.api_base = "http://127.0.0.1:1";
  f.run(report_command(f.manager(), CommandReport{"s2", dead, 1, "finished"}));
  EXPECT_TRUE(log.contains("status=finished session=s2 err=请求失败: "));
}

// An answer is read only up to its limit: a kill order buried in a long one is not obeyed.
TEST(CommandReport, AnAnswerBeyondItsLimitIsAFailure) {
  test::LogCapture log;
  test::HttpRecorder recorder;
  // The body has 12 + 71680 + 1 = 71693 bytes, over the limit of 65536. Read whole, it would be
  // valid JSON that orders a kill.
  recorder.set_handler([](auto const&) { return test::HttpRecorder::Reply{200, R"({"kill":true)" + std::string(70u << 10, ' ') + "}"}; });
  test::ManagerFixture f;
  f.add_session("s1", context_for(recorder), "flow-1");
  f.run(report_command(f.manager(), CommandReport{"s1", context_for(recorder), 1, "running"}));
  EXPECT_TRUE(log.contains("[CMD_REPORT] 上报失败（服务端 90s 心跳判死兜底）: status=running session=s1 "
                           "err=请求失败: the answer is longer than 65536 bytes"))
      << log.joined();
  EXPECT_TRUE(f.run(f.manager()->contains("s1")));
}

TEST(ReportHttpClient, LoopbackHostsBypassEveryProxy) {
  // Host names match in any case, and the whole 127.x.x.x range counts as loopback, as does the
  // bracketed IPv6 form.
  for (std::string url : {"http://localhost:8080/x", "http://LOCALHOST/x", "http://127.0.0.1:9/x",
                          "http://127.9.9.9/x", "http://[::1]:80/x"}) {
    auto c = build_report_http_client(url, 15000ms);
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->uses_proxy()) << url;
  }
  for (std::string url : {"https://api.example.com/x", "http://128.0.0.1/x", "not a url"}) {
    auto c = build_report_http_client(url, 15000ms);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->uses_proxy()) << url;
  }
}

TEST(ReportHttpClient, AProxyFromTheEnvironmentIsNotUsedForLoopback) {
  test::HttpRecorder recorder;
  char const* old = std::getenv("http_proxy");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  std::string const saved = old ? old : "";
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  auto client = build_report_http_client(recorder.base_url(), 15000ms);
  auto response = client->post(recorder.base_url() + "/flow-api/commands/report", {}, "{}");
  // The variable belongs to the whole process, so it is restored before the assertions: a failed
  // ASSERT returns at once and would leave the dead proxy to later tests.
  if (old)
    ::setenv("http_proxy", saved.c_str(), 1);
  else
    ::unsetenv("http_proxy");
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(flow_api_url("http://h//", "/flow-api/x"), "http://h/flow-api/x");
}

TEST(CleanupStaleScripts, RemovesOnlyOldCommandScripts) {
  test::TempFolder dir;
  auto const tmp = dir.path() / "tmp";
  std::filesystem::create_directories(tmp);
  // One instant serves both for the file times and for the call, so the file aged exactly 24h sits
  // right on the limit.
  auto const now = std::chrono::system_clock::now();
  auto make = [&](std::string name, std::chrono::system_clock::duration age) {
    test::write_file(tmp / name, "x");
    // Set after the write, which would otherwise reset the time to the present.
    std::filesystem::last_write_time(tmp / name, std::chrono::file_clock::from_sys(now - age));
  };
  // The limit is strict: 24h + 1s goes and exactly 24h stays. A time in the future gives a
  // negative age and stays, and a wrong prefix or extension protects a file of any age.
  make("ht_cmd_old.sh", 24h + 1s);
  make("ht_cmd_exact.sh", 24h);
  make("ht_cmd_future.sh", -1h);
  make("ht_cmd_old.txt", 48h);
  make("other_old.sh", 48h);
  test::LogCapture log;
  EXPECT_EQ(cleanup_stale_scripts(dir.path(), now, 24h), 1u);
  EXPECT_FALSE(std::filesystem::exists(tmp / "ht_cmd_old.sh"));
  for (auto name : {"ht_cmd_exact.sh", "ht_cmd_future.sh", "ht_cmd_old.txt", "other_old.sh"})
    EXPECT_TRUE(std::filesystem::exists(tmp / name)) << name;
  EXPECT_TRUE(log.contains("[SESSION_MGR] cleaned up 1 stale ht_cmd_*.bat files (>24h)"));
  // A missing folder counts as nothing to clean, not as an error.
  EXPECT_EQ(cleanup_stale_scripts(dir.path() / "missing", now, 24h), 0u);
}

}  // namespace
}  // namespace norvel::terminal
