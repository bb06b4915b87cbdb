/*
 * Checks how a window is found by its label, brought forward or replaced, and how the wait for a
 * new window's ready signal ends. Labels are matched and ordered by number, the windows are probed
 * in that order, and the first live one is used; dead ones are reported and destroyed, and a new
 * window takes a free label. Probe failures are injected per label, so one window can be dead
 * while its neighbours live. The opening tests run on real time with short pauses, the ready wait
 * on a fake clock.
 */
#include "runtime/fake_clock.hpp"
#include "runtime/task.hpp"
#include "shell/window_utils.hpp"
#include "support/log_capture.hpp"
#include "unit/shell/shell_fixture.hpp"

#include <gmock/gmock.h>

namespace norvel::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

WindowRequest mcp() { return {"mcp", "/mcp.html", "MCP 管理", 800, 600}; }

// Opens windows in the given order with only a label and a page set. The assertion ends this
// helper, not the test that calls it.
void open_listed(test::TestApp& t, std::vector<std::string> labels) {
  for (auto& label : labels) {
    context::WindowConfig c;
    c.label = label;
    c.url = "/mcp.html";
    ASSERT_TRUE(t.handle().create_window(c)) << label;
  }
}

TEST(MatchingWindowLabels, NumbersFollowTheBaseAsUnsigned32BitValuesOfAtLeastTwo) {
  // The base counts as 0 and numbered labels start at 2, so "mcp-0" and "mcp-1" do not match.
  // "mcp-02" and "mcp-+3" are read as 2 and 3 but keep their spelling. 4294967295 is the largest
  // 32-bit value; one more is rejected. Equal numbers stay in input order: "mcp-+3" before
  // "mcp-3".
  std::vector<std::string> labels = {"mcp-10", "mcp",     "mcp-1", "mcp-0",       "mcp-",        "mcp-x",
                                     "mcp-2a", "mcp--2",  "mcp2",  "mcp-02",      "mcp-+3",      "mcpx-2",
                                     "skills", "mcp-4294967295", "mcp-4294967296", "mcp-3"};
  EXPECT_THAT(matching_window_labels(labels, "mcp"),
              ElementsAre(Pair("mcp", 0u), Pair("mcp-02", 2u), Pair("mcp-+3", 3u), Pair("mcp-3", 3u),
                          Pair("mcp-10", 10u), Pair("mcp-4294967295", 4294967295u)));
  EXPECT_TRUE(matching_window_labels({"main", "mcp-1"}, "mcp").empty());
}

// One starting situation and its outcome. The field chosen names the window brought forward, or
// the label of the new one when created is true; reported_dead is in the order of probing.
struct OpenCase {
  char const* name;
  std::vector<std::string> listed;
  std::vector<std::string> dead;           // probes fail
  std::vector<std::string> undestroyable;  // destroy fails
  bool created;
  std::string chosen;
  std::vector<std::string> reported_dead;
};

TEST(OpenOrFocusWindow, BringsTheFirstLiveWindowForwardOrCreatesOneUnderAFreeLabel) {
  // A dead window that cannot be destroyed keeps its label taken: with "mcp" stuck the new window
  // is "mcp-2", and with "mcp", "mcp-2" and "mcp-3" stuck it is "mcp-4". A lone "mcp-1" does not
  // match, so the base label itself is free.
  std::vector<OpenCase> cases = {
      {"dead base, live -2", {"mcp", "mcp-2"}, {"mcp"}, {}, false, "mcp-2", {"mcp"}},
      {"dead base still listed", {"mcp"}, {"mcp"}, {"mcp"}, true, "mcp-2", {"mcp"}},
      {"ordered by number", {"mcp-10", "mcp-3"}, {}, {}, false, "mcp-3", {}},
      {"mcp-1 is another kind", {"mcp-1"}, {}, {}, true, "mcp", {}},
      {"all dead, all listed", {"mcp", "mcp-2", "mcp-3"}, {"mcp", "mcp-2", "mcp-3"}, {"mcp", "mcp-2", "mcp-3"}, true,
       "mcp-4", {"mcp", "mcp-2", "mcp-3"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestApp t;
    t.start();
    open_listed(t, c.listed);
    for (auto const& d : c.dead) t.backend().fail("probe", "gone", d);
    for (auto const& d : c.undestroyable) t.backend().fail("destroy", "busy", d);
    // Everything starts minimized, so a chosen window that is not minimized must have been
    // restored or newly made.
    for (auto const& l : c.listed) ASSERT_TRUE(t.handle().get_window(l)->minimize());
    norvel::test::LogCapture log;

    auto opened = open_or_focus_window(t.handle(), mcp(), {std::chrono::milliseconds(1)});
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->created, c.created);
    EXPECT_EQ(opened->label, c.chosen);
    std::vector<std::string> reported;
    for (auto const& line : log.lines()) {
      if (line.find("已死亡（底层句柄失效），尝试销毁并新建替代窗口") != std::string::npos) reported.push_back(line);
    }
    // Stops here on a different count, because the loop below uses one index for both lists.
    ASSERT_EQ(reported.size(), c.reported_dead.size());
    for (std::size_t i = 0; i < reported.size(); ++i) {
      EXPECT_EQ(reported[i], "[WindowUtils] 窗口 '" + c.reported_dead[i] + "' 已死亡（底层句柄失效），尝试销毁并新建替代窗口");
    }
    auto chosen = t.backend().window(c.chosen);
    ASSERT_TRUE(chosen);
    EXPECT_TRUE(chosen->visible);
    EXPECT_FALSE(chosen->minimized);
    // A window brought forward is focused; a new one is focused by the desktop as it opens.
    if (!c.created) {
      EXPECT_TRUE(chosen->focused);
    }
    if (c.created) {
      auto const& spec = chosen->spec;
      EXPECT_EQ(spec.url, "/mcp.html");
      EXPECT_EQ(spec.title, "MCP 管理");
      EXPECT_EQ(spec.width, 800);
      EXPECT_EQ(spec.height, 600);
      EXPECT_FALSE(spec.decorations);
      EXPECT_TRUE(spec.resizable);
      EXPECT_FALSE(spec.center);
      EXPECT_FALSE(spec.min_width);
      EXPECT_EQ(spec.user_agent, DESKTOP_USER_AGENT);
      // The comparison above follows the constant wherever it goes; the fixed length also catches
      // an edit that makes it longer or shorter.
      EXPECT_EQ(spec.user_agent.size(), 129u);
    }
    // Windows behind the one brought forward are left as they were.
    for (auto const& l : c.listed) {
      if (l == c.chosen) continue;
      // A dead window that was destroyed is no longer in the backend, so a missing one is fine
      // here.
      if (auto other = t.backend().window(l)) {
        EXPECT_FALSE(other->focused) << l;
      }
    }
  }
}

TEST(OpenOrFocusWindow, FailuresCarryTheShellsTextAndANewWindowThatNeverAnswersIsDestroyed) {
  {
    test::TestApp t;
    t.start();
    open_listed(t, {"mcp"});
    t.backend().fail("unminimize", "ignored", "mcp");
    t.backend().fail("show", "no display", "mcp");
    auto opened = open_or_focus_window(t.handle(), mcp());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, "Failed to show window: no display");
  }
  {
    test::TestApp t;
    t.start();
    // There is no base window, yet "mcp-2" is found and used. Its focus failure is returned
    // instead of a new window being opened.
    open_listed(t, {"mcp-2"});
    t.backend().fail("set_focus", "no focus", "mcp-2");
    EXPECT_EQ(open_or_focus_window(t.handle(), mcp()).error().message, "Failed to focus window: no focus");
  }
  {
    test::TestApp t;
    t.start();
    t.backend().fail("create_window", "no web view");
    EXPECT_EQ(open_or_focus_window(t.handle(), mcp()).error().message, "Failed to create mcp window: no web view");
  }
  {
    test::TestApp t;
    t.start();
    // The stuck "mcp" forces the new window to be "mcp-2", whose probes are set to fail before it
    // exists. Three probes with 30 ms pauses take at least 90 ms; then "mcp-2" is destroyed, while
    // "mcp" stays because its destroy fails.
    open_listed(t, {"mcp"});
    t.backend().fail("probe", "gone", "mcp");
    t.backend().fail("destroy", "busy", "mcp");
    t.backend().fail("probe", "not yet", "mcp-2");
    auto pause = std::chrono::milliseconds(30);
    auto started = std::chrono::steady_clock::now();
    auto opened = open_or_focus_window(t.handle(), mcp(), {pause});
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, "窗口创建后探活失败（WebView2 可能仍不可用，请稍后重试或重启应用）: mcp-2");
    EXPECT_GE(took, 3 * pause);  // a pause after each of the three probes
    EXPECT_FALSE(t.backend().window("mcp-2"));
    EXPECT_TRUE(t.backend().window("mcp"));
  }
}

// A wait with a limit of 8 seconds, already running when the constructor returns. The task is
// declared after the app and the clock it uses, so it is destroyed before them.
struct ReadyWait {
  test::TestApp t;
  runtime::FakeClock clock;
  runtime::TaskHandle<void> task;
  norvel::test::LogCapture log;
  ReadyWait() {
    t.start();
    task = runtime::spawn(t.handle().runtime(), "wait", wait_for_window_ready(t.handle(), "mcp:window-ready", 8, clock));
    // Until the wait sleeps on the fake clock, a signal or an advance could come too early and be
    // missed.
    EXPECT_TRUE(test::eventually([&] { return clock.sleepers() == 1; }));
  }
  // Blocks until the wait has ended, then gives the log lines that start with its tag. It may be
  // called again to see whether more were added.
  std::vector<std::string> outcome() {
    EXPECT_TRUE(test::eventually([&] { return task.is_finished(); }));
    std::vector<std::string> lines;
    for (auto const& l : log.lines()) {
      if (l.rfind("[WindowUtils]", 0) == 0) lines.push_back(l);
    }
    return lines;
  }
};

TEST(WaitForWindowReady, EndsAtTheFirstSignalOrAtTheTimeLimit) {
  {
    ReadyWait w;
    ASSERT_TRUE(w.t.handle().emit("mcp:window-ready", nullptr));
    // The second signal, with another payload, must not add a second line.
    ASSERT_TRUE(w.t.handle().emit("mcp:window-ready", 2));
    EXPECT_THAT(w.outcome(), ElementsAre("[WindowUtils] 'mcp:window-ready' 信号已收到"));
  }
  {
    ReadyWait w;
    // A signal of another name does not end the wait. 7999 ms leave it running, and one more
    // reaches the 8000 ms limit.
    ASSERT_TRUE(w.t.handle().emit("skill:window-ready", nullptr));
    w.t.settle();
    w.clock.advance(std::chrono::milliseconds(7999));
    w.t.settle();
    EXPECT_FALSE(w.task.is_finished());
    w.clock.advance(std::chrono::milliseconds(1));
    EXPECT_THAT(w.outcome(), ElementsAre("[WindowUtils] 等待 'mcp:window-ready' 超时(8s)，继续执行"));
    // The listener is gone once the wait ended: a late signal changes nothing.
    ASSERT_TRUE(w.t.handle().emit("mcp:window-ready", nullptr));
    w.t.settle();
    EXPECT_EQ(w.outcome().size(), 1u);
  }
}

}  // namespace
}  // namespace norvel::shell
