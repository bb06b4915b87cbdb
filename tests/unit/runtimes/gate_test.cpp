// The start-up gate's two roads, and the installer's step numbers without any download.
#include "runtime_manager/gate.hpp"
#include "runtime_manager/installer.hpp"
#include "runtime_manager/python_probe.hpp"

#include "runtime/block_on.hpp"
#include "runtime/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "unit/runtimes/fake_gate_host.hpp"
#include "unit/runtimes/runtimes_sandbox.hpp"

#include <gmock/gmock.h>
#include <fstream>
#include <gtest/gtest.h>

namespace norvel::runtimes {
namespace {

namespace fs = std::filesystem;
using norvel::test::FakeGateHost;
using norvel::test::LogCapture;
using norvel::test::RuntimesSandbox;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

Timing quick() {
  Timing t;
  t.before_first_events = std::chrono::milliseconds(1);
  t.after_first_events = std::chrono::milliseconds(1);
  t.before_window_changes = std::chrono::milliseconds(1);
  t.download_limit = std::chrono::seconds(10);
  return t;
}

std::string stage_of(nlohmann::json const& r) {
  return r["name"].get<std::string>() + " " + r["stage"].get<std::string>() + " " + std::to_string(r["percent"].get<int>()) +
         " " + std::to_string(r["current"].get<int>()) + "/" + std::to_string(r["total"].get<int>());
}

std::vector<std::string> stages(FakeGateHost const& host) {
  std::vector<std::string> out;
  for (auto const& r : host.progress()) out.push_back(stage_of(r));
  return out;
}

class Gate : public ::testing::Test {
 protected:
  void TearDown() override { rt.shutdown(); }

  void install_uv_and_node() {
    RuntimesSandbox::write_program(box.runtimes() / "python-executor" / "uv" / "uv", "#!/bin/sh\n");
    RuntimesSandbox::write_program(box.runtimes() / "nodejs" / "bin" / "node", "#!/bin/sh\n");
  }

  RuntimesSandbox box;
  runtime::Runtime rt;
  std::shared_ptr<FakeGateHost> host = std::make_shared<FakeGateHost>(rt);
};

TEST_F(Gate, EverythingReadyShowsTheMainWindowAtOnce) {
  install_uv_and_node();
  box.add_runtime_python();
  LogCapture log;
  gate_runtime_setup(host, quick());
  EXPECT_THAT(host->ops(), ElementsAre("show main", "focus main"));
  EXPECT_TRUE(host->progress().empty());
  EXPECT_TRUE(log.contains("[RuntimeInstaller] 所有运行时已就绪，直接显示主窗"));
}

TEST_F(Gate, APythonThatNeverAnswersCountsAsMissingAndTheGateGoesOn) {
  install_uv_and_node();
  // It hangs on the gate's probe only; the installer's own probe later finds it usable.
  auto const asked = (box.bin() / "asked").string();
  RuntimesSandbox::write_program(box.bin() / "python3", "#!/bin/sh\nif [ -e '" + asked + "' ]; then echo /opt/py/bin/python3; else : > '" +
                                                           asked + "'; exec /bin/sleep 600; fi\n");
  Timing t = quick();
  t.python_probe_limit = std::chrono::milliseconds(200);
  LogCapture log;
  gate_runtime_setup(host, t);
  // The gate has decided by the time it returns: the set-up window, and Python pending.
  ASSERT_FALSE(host->ops().empty());
  EXPECT_EQ(host->ops().front(), "create runtime_setup");
  EXPECT_TRUE(log.contains("[PythonBootstrap] 探活超时（200 ms 内无结果），系统 python 视为不可用")) << log.joined();
  ASSERT_TRUE(host->wait_for_op("focus main"));
  ASSERT_GE(host->progress().size(), 3u);
  EXPECT_EQ(stage_of(host->progress()[2]), "python pending 0 0/1");
}

TEST_F(Gate, TakesTheAnswerOfTheProbeBegunAtStartInsteadOfProbingAgain) {
  install_uv_and_node();
  auto const ran = box.bin() / "ran";
  // Each Python answers its first run one way and every later run the other, so the gate's road
  // shows which run it went by.
  struct Case {
    std::string name;
    std::string first, later;
    std::string first_op;
  } const cases[] = {
      {"early yes", "echo /opt/py/bin/python3", "exit 1", "show main"},
      {"early no", "exit 1", "echo /opt/py/bin/python3", "create runtime_setup"},
  };
  for (auto const& c : cases) {
    fs::remove(ran);
    auto const marker = "'" + ran.string() + "'";
    RuntimesSandbox::write_program(box.bin() / "python3", "#!/bin/sh\nif [ -e " + marker + " ]; then " + c.later +
                                                              "; else : > " + marker + "; " + c.first + "; fi\n");
    auto case_host = std::make_shared<FakeGateHost>(rt);
    EarlyPythonProbe early(std::chrono::seconds(30));
    gate_runtime_setup(case_host, quick());
    ASSERT_FALSE(case_host->ops().empty()) << c.name;
    EXPECT_EQ(case_host->ops().front(), c.first_op) << c.name;
    ASSERT_TRUE(case_host->wait_for_op("focus main")) << c.name;
    // The answer went to the gate: nothing is left for a later taker.
    EXPECT_FALSE(take_early_python_probe().has_value()) << c.name;
  }
}

TEST_F(Gate, MissingRuntimesOpenTheSetupWindowAndMainFollowsEvenAfterFailures) {
  // uv is missing and its only source refuses connections; Node.js is there; no Python at all.
  RuntimesSandbox::write_program(box.runtimes() / "nodejs" / "bin" / "node", "#!/bin/sh\n");
  box.set_hosts({{"github_releases", "http://127.0.0.1:1"}});
  LogCapture log;
  gate_runtime_setup(host, quick());
  ASSERT_TRUE(host->wait_for_op("focus runtime_setup"));

  // The failure stays on screen above main instead of the window closing as after a success.
  EXPECT_THAT(host->ops(), ElementsAre("create runtime_setup", "show main", "focus main", "show runtime_setup",
                                       "focus runtime_setup"));
  ASSERT_EQ(host->created.size(), 1u);
  SetupWindowOptions const& w = host->created[0];
  EXPECT_EQ(w.url, "/runtime-setup.html?lang=cn");
  EXPECT_EQ(w.title, "环境初始化");
  EXPECT_EQ(w.width, 480);
  EXPECT_EQ(w.height, 300);
  EXPECT_FALSE(w.resizable);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.center);

  EXPECT_THAT(stages(*host), ElementsAre("uv pending 0 0/2", "node ready 100 0/2", "python pending 0 0/2",
                                         "uv downloading 0 1/2", "uv error 0 1/2", "python downloading 0 2/2",
                                         "python error 0 2/2"));
  EXPECT_EQ(host->raw_progress()[0],
            R"({"name":"uv","display_name":"uv","stage":"pending","percent":0,"error":null,"current":0,"total":2})");
  // The rows say what failed in the page's language; addresses and server answers go to the log.
  auto const records = host->progress();
  EXPECT_EQ(records[4]["error"], "uv 下载失败：所有下载源都无法使用。请检查网络后重试，详细原因已写入日志。");
  EXPECT_EQ(records[6]["error"], "Python 安装失败：所有下载源都无法使用。请检查网络后重试，详细原因已写入日志。");
  EXPECT_TRUE(log.contains("[RuntimeInstaller] 开始异步安装运行时..."));
  EXPECT_TRUE(log.contains("[RuntimeInstaller] 运行时安装出错: Some runtimes failed to install:\nuv: All 1 sources failed. "
                           "Last error: source http://127.0.0.1:1/astral-sh/uv/releases/latest/download/"
                           "uv-x86_64-unknown-linux-gnu.tar.gz failed: 请求失败: "))
      << log.joined();
  EXPECT_TRUE(log.contains("\nPython: uv not available for python bootstrap")) << log.joined();
}

// What a page is sent when it asks: each row's last record, in the order rows first came, then the run's state.
std::vector<std::string> replayed(GateHost& host) {
  std::vector<std::string> out;
  replay_setup_state(host, [&](std::string_view event, common::OrderedJson const& payload) {
    out.push_back(event == install_progress_event ? stage_of(nlohmann::json::parse(payload.dump()))
                                                  : std::string(event) + " " + payload.dump());
  });
  return out;
}

TEST_F(Gate, APageThatAsksLateIsToldEveryRowAsAnEarlyOneSawItAndARetryRunsAgain) {
  RuntimesSandbox::write_program(box.runtimes() / "nodejs" / "bin" / "node", "#!/bin/sh\n");
  box.set_hosts({{"github_releases", "http://127.0.0.1:1"}});
  runtime::FakeClock clock;
  gate_runtime_setup(host, quick(), clock);
  // A retry asked for while the first run goes on is refused.
  EXPECT_FALSE(retry_runtime_setup(host, quick(), clock));
  auto run_to = [&](std::string const& op) {
    for (int i = 0; i < 600 && !host->wait_for_op(op, std::chrono::milliseconds(10)); ++i) clock.advance(std::chrono::seconds(1));
    return host->wait_for_op(op, std::chrono::milliseconds(1));
  };
  ASSERT_TRUE(run_to("focus runtime_setup"));

  // Node.js was there from the start: its only record is the first one, which a page that
  // listened late never got; asking gives it.
  EXPECT_THAT(replayed(*host), ElementsAre("uv error 0 1/2", "node ready 100 0/2", "python error 0 2/2",
                                           R"(runtime-setup-state {"running":false,"main_shown":false})"));
  EXPECT_THAT(host->states(), ElementsAre(R"(runtime-setup-state {"running":true,"main_shown":false})",
                                          R"(runtime-setup-state {"running":false,"main_shown":false})"));

  // The retry finds everything in place by now: every row ready, the set-up window closed, main
  // left as it is.
  RuntimesSandbox::write_program(box.runtimes() / "python-executor" / "uv" / "uv", "#!/bin/sh\n");
  box.add_runtime_python();
  auto const ops_before = host->ops().size();
  ASSERT_TRUE(retry_runtime_setup(host, quick(), clock));
  EXPECT_FALSE(retry_runtime_setup(host, quick(), clock));
  ASSERT_TRUE(run_to("close runtime_setup"));
  auto const ops = host->ops();
  EXPECT_THAT(std::vector<std::string>(ops.begin() + static_cast<long>(ops_before), ops.end()),
              ElementsAre("close runtime_setup"));
  EXPECT_THAT(replayed(*host), ElementsAre("uv ready 100 0/1", "node ready 100 0/1", "python done 100 1/1",
                                           R"(runtime-setup-state {"running":false,"main_shown":false})"));
}

TEST_F(Gate, TheSetupSpeaksTheUsersLanguage) {
  RuntimesSandbox::write_program(box.runtimes() / "nodejs" / "bin" / "node", "#!/bin/sh\n");
  box.add_runtime_python();
  box.set_hosts({{"github_releases", "http://127.0.0.1:1"}});
  host->language = "en-US";
  gate_runtime_setup(host, quick());
  ASSERT_TRUE(host->wait_for_op("focus runtime_setup"));
  ASSERT_EQ(host->created.size(), 1u);
  EXPECT_EQ(host->created[0].url, "/runtime-setup.html?lang=en");
  EXPECT_EQ(host->progress().at(4)["error"],
            "uv could not be downloaded: no download source could be used. Check the network and retry; the details are "
            "in the log.");
}

TEST_F(Gate, AThrowEndsThatRuntimeWithItsErrorRecordAndTheRestGoesOn) {
  RuntimesSandbox::write_program(box.runtimes() / "nodejs" / "bin" / "node", "#!/bin/sh\n");
  box.set_hosts({{"github_releases", "http://127.0.0.1:1"}});
  host->throw_on = [](common::OrderedJson const& r) { return r["name"] == "uv" && r["stage"] == "downloading"; };
  LogCapture log;
  gate_runtime_setup(host, quick());
  ASSERT_TRUE(host->wait_for_op("focus runtime_setup"));
  EXPECT_THAT(host->ops(), ElementsAre("create runtime_setup", "show main", "focus main", "show runtime_setup",
                                       "focus runtime_setup"));
  EXPECT_THAT(stages(*host), ElementsAre("uv pending 0 0/2", "node ready 100 0/2", "python pending 0 0/2",
                                         "uv error 0 1/2", "python downloading 0 2/2", "python error 0 2/2"));
  EXPECT_EQ(host->progress()[3]["error"], "uv 安装时出现意外错误，详细原因已写入日志。");
  EXPECT_TRUE(log.contains("[RuntimeInstaller] 运行时安装出错: Some runtimes failed to install:\nuv: event bus gone\nPython: "))
      << log.joined();
}

TEST_F(Gate, ARunThatFailsBeforeAnyRowEndsReportsEveryRowWithoutAnOutcomeAsFailed) {
  // uv is missing and has a source, but the runtimes folder cannot be made: the installer stops
  // before it sends anything of its own.
  box.set_hosts({{"github_releases", "http://127.0.0.1:1"}});
  fs::remove_all(box.runtimes());
  { std::ofstream(box.runtimes()) << "not a folder"; }
  LogCapture log;
  gate_runtime_setup(host, quick());
  ASSERT_TRUE(host->wait_for_op("focus runtime_setup"));
  EXPECT_THAT(stages(*host), ElementsAre("uv pending 0 0/2", "node ready 100 0/2", "python pending 0 0/2",
                                         "uv error 0 0/2", "python error 0 0/2"));
  EXPECT_EQ(host->progress()[3]["error"], "uv 未能安装，详细原因已写入日志。");
  EXPECT_EQ(host->progress()[4]["error"], "Python 未能安装，详细原因已写入日志。");
  EXPECT_TRUE(log.contains("[RuntimeInstaller] 运行时安装出错: Failed to create runtimes dir: ")) << log.joined();
}

TEST_F(Gate, AWindowThatCannotBeBuiltOnlyCostsTheWindow) {
  install_uv_and_node();
  host->refuse_windows = true;
  LogCapture log;
  gate_runtime_setup(host, quick());
  ASSERT_TRUE(host->wait_for_op("focus main"));
  EXPECT_THAT(host->ops(), ElementsAre("show main", "focus main"));
  EXPECT_TRUE(log.contains("[RuntimeInstaller] 创建进度窗口失败，跳过 UI 展示: ")) << log.joined();
  EXPECT_THAT(log.joined(), HasSubstr("the backend is gone"));
  // Only Python was missing: one step. The copy of uv starts (5) but installs nothing.
  EXPECT_THAT(stages(*host), ElementsAre("uv ready 100 0/1", "node ready 100 0/1", "python pending 0 0/1",
                                         "python downloading 0 1/1", "python downloading 5 1/1", "python error 0 1/1"));
  EXPECT_EQ(host->progress().back()["error"], "Python 安装失败：所有下载源都无法使用。请检查网络后重试，详细原因已写入日志。");
  EXPECT_TRUE(log.contains("所有 Python 下载源均失败 (1 个尝试):\n[<官方默认>] uv 报告成功但 python.exe 未找到. stderr: "))
      << log.joined();
}

TEST_F(Gate, InstallerStepNumbersCountSkippedEntries) {
  box.add_runtime_python();
  auto run = [&](std::vector<DetectedRuntime> list) {
    return runtime::block_on(rt, install_runtimes(host, std::move(list), quick()));
  };
  EXPECT_TRUE(run({}));
  EXPECT_THAT(stages(*host), ElementsAre("python done 100 1/1"));

  LogCapture log;
  // No sources configured: uv fails without a download.
  auto result = run({{"deno", "Deno", Missing{}}, {"uv", "uv", Missing{}}});
  EXPECT_TRUE(log.contains("[RuntimeManager] Unknown runtime: deno"));
  EXPECT_THAT(stages(*host), ElementsAre("python done 100 1/1", "uv error 0 2/3", "python done 100 3/3"));
  EXPECT_EQ(result.error().message, "Some runtimes failed to install:\nuv: No download URL available for current platform");
}

}  // namespace
}  // namespace norvel::runtimes
