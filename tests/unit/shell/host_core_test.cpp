/*
 * Drives the shell's core through a test application whose backend records what it is asked to do
 * and can be told to fail. Program calls go through the application handle and page calls arrive
 * as JSON messages; the results are then read from the replies, the captured log, or the windows,
 * scripts, pushes, dialogs and launches that the backend kept. Work runs on the application's
 * loop, so a test waits for a reply, settles the loop or polls before it looks at state that
 * changes there. Hooks and held questions are set up before start(). The refusal log and the
 * redaction helpers are also tested by themselves, without an application.
 */
#include "runtime/fake_clock.hpp"
#include "shell/detail/refusal_log.hpp"
#include "shell/redact.hpp"
#include "shell/tray.hpp"
#include "shell_fixture.hpp"
#include "support/log_capture.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>

namespace norvel::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using nlohmann::json;
using platform::WindowEventKind;

// Gives every test window the same page and title, so that the label alone tells them apart.
context::WindowConfig secondary(std::string label) {
  context::WindowConfig c;
  c.label = std::move(label);
  c.url = "/mcp.html";
  c.title = "MCP 管理";
  return c;
}

TEST(Windows, OperationsAndProbesReachTheBackendAndFailuresComeBack) {
  test::TestApp t;
  t.start();
  auto app = t.handle();
  auto main = app.get_window("main");
  ASSERT_TRUE(main);
  // The star reads the value inside the result: the probe succeeded and says the window is hidden.
  EXPECT_FALSE(*main->is_visible());
  ASSERT_TRUE(main->show());
  ASSERT_TRUE(main->minimize());
  EXPECT_TRUE(*main->is_minimized());
  ASSERT_TRUE(main->unminimize());
  ASSERT_TRUE(main->toggle_maximize());
  EXPECT_TRUE(*main->is_maximized());
  ASSERT_TRUE(main->set_focus());
  EXPECT_TRUE(*main->is_focused());
  EXPECT_FALSE(*main->is_decorated());

  // This failure is tied to main, while the probe failure on the next line names no window.
  t.backend().fail("show", "display went away", "main");
  t.backend().fail("probe", "no answer");
  auto shown = main->show();
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().message, "display went away");
  // Without the star this checks the result itself: the probe must report an error, not answer
  // that the window is hidden.
  EXPECT_FALSE(main->is_visible());
  t.backend().clear_failures();
  EXPECT_TRUE(main->show());

  EXPECT_FALSE(app.get_window("nobody"));
  // Labels are unique among open windows, so a second main is refused with an error.
  auto dup = app.create_window(secondary("main"));
  ASSERT_FALSE(dup);
  EXPECT_THAT(dup.error().message, HasSubstr("already exists"));
  // When the backend cannot create the window, its label must not stay registered; otherwise
  // get_window would hand out a window that does not exist.
  t.backend().fail("create_window", "no web view");
  EXPECT_FALSE(app.create_window(secondary("mcp")));
  EXPECT_FALSE(app.get_window("mcp"));
}

TEST(Windows, StackingCloseAndTaskbarSwitchesReachTheBackend) {
  test::TestApp t;
  t.start();
  auto app = t.handle();
  // Left at its defaults, so the comparison below shows that the three switches set on the other
  // window do not leak into this one.
  auto plain = secondary("mcp");
  auto above = secondary("updater");
  above.always_on_top = true;
  above.closable = false;
  above.skip_taskbar = true;
  ASSERT_TRUE(app.create_window(plain));
  ASSERT_TRUE(app.create_window(above));
  auto const mcp = t.backend().window("mcp")->spec;
  auto const updater = t.backend().window("updater")->spec;
  // Compares always_on_top, closable and skip_taskbar together; the two windows differ in every
  // one of them.
  EXPECT_EQ(std::tuple(mcp.always_on_top, mcp.closable, mcp.skip_taskbar), std::tuple(false, true, false));
  EXPECT_EQ(std::tuple(updater.always_on_top, updater.closable, updater.skip_taskbar), std::tuple(true, false, true));
}

TEST(Windows, CloseRunsTheHooksAndOnlyAPreventedCloseKeepsTheWindow) {
  test::TestApp t;
  std::vector<std::string> seen;
  // Records both stages, because a close request can be prevented while a Destroyed event means
  // the window is gone.
  t.app().set_window_event_hook([&](Window const& w, platform::WindowEvent& e) {
    if (e.kind == WindowEventKind::CloseRequested) seen.push_back("app close " + w.label());
    if (e.kind == WindowEventKind::Destroyed) seen.push_back("app destroyed " + w.label());
  });
  t.start();
  auto app = t.handle();
  auto mcp = app.create_window(secondary("mcp"));
  ASSERT_TRUE(mcp);
  // The window's own hook runs ahead of the application's and prevents the close. The application
  // hook is still told of the request.
  app.get_window("main")->on_window_event([&](Window const&, platform::WindowEvent& e) {
    if (e.kind == WindowEventKind::CloseRequested) {
      seen.push_back("main hook");
      e.close_prevented = true;
    }
  });
  // close() succeeds even though the hook keeps the window: it reports that the request was made,
  // not that the window went away.
  ASSERT_TRUE(app.get_window("main")->close());
  ASSERT_TRUE(mcp->close());
  // main yields two entries and no destroyed line; mcp has no hook of its own, so its request
  // reaches the application hook and is followed by its destruction.
  EXPECT_THAT(seen, ElementsAre("main hook", "app close main", "app close mcp", "app destroyed mcp"));
  EXPECT_TRUE(app.get_window("main"));
  EXPECT_FALSE(app.get_window("mcp"));
  EXPECT_FALSE(t.backend().window("mcp"));
  // A Window object may outlive its window; using it then gives an error that names the label.
  auto gone = mcp->show();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "window `mcp` not found");
}

TEST(Windows, ScriptsReachTheirOwnWindowInOrderAndFailuresComeBack) {
  test::TestApp t;
  t.start();
  auto app = t.handle();
  auto mcp = app.create_window(secondary("mcp"));
  ASSERT_TRUE(mcp);
  auto main = *app.get_window("main");
  // Scripts for two windows are interleaved, so the lists below show both the order within a
  // window and that none lands in the other.
  ASSERT_TRUE(mcp->eval_script("window.location.href = '/mcp.html?tab=2'"));
  ASSERT_TRUE(main.eval_script("document.title = 'a'"));
  ASSERT_TRUE(mcp->eval_script("document.title = 'b'"));
  EXPECT_THAT(t.backend().window("mcp")->scripts,
              ElementsAre("window.location.href = '/mcp.html?tab=2'", "document.title = 'b'"));
  EXPECT_THAT(t.backend().window("main")->scripts, ElementsAre("document.title = 'a'"));

  // The failure is limited to mcp, so main must go on taking scripts while it lasts.
  t.backend().fail("eval_script", "view went away", "mcp");
  auto refused = mcp->eval_script("document.title = 'c'");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "view went away");
  EXPECT_TRUE(main.eval_script("document.title = 'd'"));
  // Still the first two: the refused script was not recorded as run.
  EXPECT_EQ(t.backend().window("mcp")->scripts.size(), 2u);
  t.backend().clear_failures();

  ASSERT_TRUE(mcp->destroy());
  auto gone = mcp->eval_script("document.title = 'e'");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "window `mcp` not found");
  // Asks the backend itself, on the loop, for a label that was not created; its error reads the
  // same as the one for a destroyed window.
  auto direct = app.run_on_ui([&] { return t.backend().eval_script("nobody", "1"); });
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message, "window `nobody` not found");
}

TEST(Events, ReachProgramListenersAndOnlyThePagesThatListen) {
  test::TestApp t;
  t.start();
  auto app = t.handle();
  ASSERT_TRUE(app.create_window(secondary("mcp")));
  ASSERT_TRUE(app.create_window(secondary("skills")));
  std::vector<std::string> heard;
  // The id is kept because unlisten() needs it to remove this listener further down.
  auto id = app.listen("mcp:install-progress", [&](Event const& e) { heard.push_back(e.payload); });
  // Dropped after the first event it hears, so the second one adds no such entry.
  app.once("mcp:install-progress", [&](Event const& e) { heard.push_back("once " + e.payload); });

  // main and mcp subscribe from their pages; skills stays unsubscribed to show that an open window
  // alone gets no pushes.
  for (auto label : {"main", "mcp"}) {
    auto reply = t.send(label, {{"type", "listen"}, {"id", 1}, {"secret", t.secret(label)},
                                {"event", "mcp:install-progress"}, {"handler", 7}});
    EXPECT_EQ(reply["ok"], true) << reply.dump();
  }
  ASSERT_TRUE(app.emit("mcp:install-progress", json{{"percent", 5}}));
  // Naming a target narrows the pages, not the program's listeners: mcp gets this push and main
  // does not, yet the listener in heard still receives 9.
  ASSERT_TRUE(app.emit_to("mcp", "mcp:install-progress", json{{"percent", 9}}));
  // Lets the loop finish the deliveries before the recorded lists are read.
  t.settle();
  EXPECT_THAT(heard, ElementsAre(R"({"percent":5})", R"(once {"percent":5})", R"({"percent":9})"));
  EXPECT_THAT(t.backend().window("main")->pushes,
              ElementsAre(R"({"type":"event","event":"mcp:install-progress","payload":{"percent":5}})"));
  // One push from emit() and one from emit_to().
  EXPECT_EQ(t.backend().window("mcp")->pushes.size(), 2u);
  EXPECT_TRUE(t.backend().window("skills")->pushes.empty());

  app.unlisten(id);
  t.send("main", {{"type", "unlisten"}, {"id", 2}, {"secret", t.secret()}, {"event", "mcp:install-progress"},
                  {"handler", 7}});
  // Both the program's listener and main's page are unsubscribed by now, so neither count below
  // may grow.
  ASSERT_TRUE(app.emit("mcp:install-progress", 1));
  t.settle();
  EXPECT_EQ(heard.size(), 3u);
  EXPECT_EQ(t.backend().window("main")->pushes.size(), 1u);
  // An event name with blanks is refused, and emit() reports it instead of dropping the event
  // silently.
  EXPECT_FALSE(app.emit("no spaces allowed", nullptr));
}

TEST(PageBridge, RefusesMessagesWithoutTheSecretOrFromAFrame) {
  test::TestApp t;
  norvel::test::LogCapture log;
  t.start();
  // Carries no secret at first. The id is there because a refusal still has to be matched to its
  // call by the page.
  json call = {{"type", "invoke"}, {"id", 3}, {"cmd", "window|show"}, {"args", json::object()}};
  auto without = t.send("main", call);
  EXPECT_EQ(without, (json{{"id", 3}, {"ok", false}, {"error", "Refused: the call does not come from the program's own pages"}}));
  call["secret"] = std::string(64, '0');
  EXPECT_EQ(t.send("main", call)["ok"], false);
  // A refusal must come before the command runs: had window|show been carried out, main would be
  // visible.
  EXPECT_FALSE(*t.handle().get_window("main")->is_visible());
  EXPECT_TRUE(log.contains("refused a page message without the page secret"));
  // The log must not give away the page secret, not even while it reports a wrong one.
  EXPECT_FALSE(log.contains(t.secret()));

  // The same message from a frame inside the page carries the secret but is still refused.
  call["secret"] = t.secret();
  auto reply = std::make_shared<std::promise<std::string>>();
  auto f = reply->get_future();
  t.handle().post_to_ui([&, reply] {
    // The source is filled in by hand with main's current attachment, so that a stale attachment
    // cannot be what gets the call refused.
    auto attachment = t.backend().window("main")->attachment;
    t.handle().handle_page_message({attachment, "main", "/", true, false}, call.dump(),
                                   [reply](std::string r) { reply->set_value(r); });
  });
  EXPECT_EQ(json::parse(f.get())["ok"], false);
  // The same call sent from the page itself goes through, which shows that the frame was the
  // reason for the refusal above.
  EXPECT_EQ(t.send("main", call)["ok"], true);
  EXPECT_TRUE(*t.handle().get_window("main")->is_visible());
}

TEST(PageBridge, AFloodOfRefusedMessagesAddsOnlyAFewLogLines) {
  test::TestApp t;
  norvel::test::LogCapture log;
  t.start();
  json call = {{"type", "invoke"}, {"cmd", "window|show"}, {"secret", std::string(64, '0')}};
  // Counted up in the reply callbacks while the test's thread polls it, hence atomic.
  std::atomic<int> answered{0};
  for (int i = 0; i < 10'000; ++i) {
    call["id"] = i;
    t.backend().inject_page_message("main", call.dump(), [&answered](std::string) { ++answered; });
    // Every second round adds a message that does not parse, so malformed input is part of the
    // flood too; its replies are not counted.
    if (i % 2 == 0) t.backend().inject_page_message("main", "not json", [](std::string) {});
  }
  // Every call is still answered as refused, only the log is spared. Fifteen thousand messages
  // take a while on a loaded machine, so the wait is for the count, not for one reply's limit.
  EXPECT_TRUE(test::eventually([&] { return answered.load() == 10'000; }, std::chrono::minutes(2)))
      << answered.load() << " answered";
  EXPECT_EQ(t.send("main", call)["ok"], false);
  auto lines = log.lines();
  // One line for the first refusal, and room for two more if the run crosses the end of a minute:
  // the summary and the next refusal that is logged afresh.
  EXPECT_LE(lines.size(), 3u) << log.joined();
  EXPECT_TRUE(log.contains("refused a page message without the page secret (window main)"));
}

TEST(PageBridge, RefusalsAreCountedPerWindowAndSummedUpOnceTheMinuteIsOver) {
  detail::RefusalLog refusals;
  // Times are passed in as values, so minutes go by here without sleeping.
  auto t0 = detail::RefusalLog::Clock::time_point{} + std::chrono::hours(1);
  using namespace std::chrono_literals;
  auto lines = [](detail::RefusalLog::Noted const& n) { return n.lines; };
  EXPECT_THAT(lines(refusals.note("main", "first", t0)), ElementsAre("first"));
  // Inside the minute that the first line opened, a refusal is counted instead of logged.
  auto held = refusals.note("main", "again", t0 + 1s);
  EXPECT_TRUE(held.lines.empty());
  EXPECT_EQ(held.flush_at, t0 + 60s);  // the first one held asks for the summary at the minute's end
  // The summary is already asked for, so a further held refusal requests no second flush.
  EXPECT_EQ(refusals.note("main", "again", t0 + 59s).flush_at, std::nullopt);
  // Windows have separate counts: the first refusal from mcp is logged although main is in the
  // middle of its minute.
  EXPECT_THAT(lines(refusals.note("mcp", "other window", t0 + 59s)), ElementsAre("other window"));
  // Exactly 60 seconds after the first line the minute is over. The refusals at 1 and 59 seconds
  // make the "2 more", and the summary goes before the new line, which opens the next minute.
  EXPECT_THAT(lines(refusals.note("main", "next minute", t0 + 60s)),
              ElementsAre("[Main] 2 more refused or malformed page messages from window main in the last minute",
                          "next minute"));
  // One second into the minute that began at t0 + 60s, so it is held again.
  EXPECT_TRUE(refusals.note("main", "held", t0 + 61s).lines.empty());
  // Without a flush, the held refusal is summed up when the next one arrives, however late that
  // is.
  EXPECT_THAT(lines(refusals.note("main", "quiet since", t0 + 10min)),
              ElementsAre(HasSubstr("1 more refused"), "quiet since"));
  // The line at ten minutes was logged and nothing was held after it, so no summary with a zero
  // count appears.
  EXPECT_THAT(lines(refusals.note("main", "nothing held", t0 + 20min)), ElementsAre("nothing held"));
}

TEST(PageBridge, ASummaryIsFlushedAtTheEndOfItsMinuteEvenWhenNoRefusalFollows) {
  detail::RefusalLog refusals;
  auto t0 = detail::RefusalLog::Clock::time_point{} + std::chrono::hours(1);
  using namespace std::chrono_literals;
  refusals.note("main", "first", t0);
  refusals.note("main", "held", t0 + 1s);
  refusals.note("main", "held", t0 + 2s);
  refusals.note("mcp", "first", t0 + 30s);
  refusals.note("mcp", "held", t0 + 31s);
  refusals.note("updater", "logged, nothing held", t0);
  // One second before main's minute ends, nothing is due yet.
  EXPECT_TRUE(refusals.flush(t0 + 59s).empty());
  // Only main's minute is over; mcp's is not, and the updater held nothing back.
  EXPECT_THAT(refusals.flush(t0 + 60s),
              ElementsAre("[Main] 2 more refused or malformed page messages from window main in the last minute"));
  // Flushing clears the count, so asking again a second later gives nothing.
  EXPECT_TRUE(refusals.flush(t0 + 61s).empty());
  // Once flushed, main's next refusal is logged as it comes, and the summary is not repeated.
  EXPECT_THAT(refusals.note("main", "after the flush", t0 + 62s).lines, ElementsAre("after the flush"));
  // The minute of mcp began at t0 + 30s and so ends at t0 + 90s, with one refusal held. The line
  // from main at 62 seconds held nothing back and adds no summary.
  EXPECT_THAT(refusals.flush(t0 + 90s), ElementsAre(HasSubstr("1 more refused or malformed page messages from window mcp")));
}

TEST(PageBridge, AFloodThatStopsIsSummedUpWhenItsMinuteRunsOut) {
  // Declared before the application that uses it, so it is destroyed after it.
  runtime::FakeClock clock;
  test::TestApp t(test::test_context(), clock);
  norvel::test::LogCapture log;
  t.start();
  json call = {{"type", "invoke"}, {"cmd", "window|show"}, {"secret", std::string(64, '0')}};
  // The first of the five is logged and the other four are held, which gives the "4 more" expected
  // below.
  for (int i = 0; i < 5; ++i) {
    call["id"] = i;
    EXPECT_EQ(t.send("main", call)["ok"], false);
  }
  // The flush has to be sleeping on the clock before time moves; advancing earlier could leave it
  // waiting for a minute that has already been spent.
  ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(30)));
  clock.advance(std::chrono::seconds(59));
  EXPECT_EQ(clock.sleepers(), 1u);  // not yet due
  clock.advance(std::chrono::seconds(1));
  // Advancing the clock only wakes the sleeper; the log line is written a little later, so the
  // test polls for it.
  EXPECT_TRUE(test::eventually(
      [&] { return log.contains("[Main] 4 more refused or malformed page messages from window main in the last minute"); },
      std::chrono::seconds(30)))
      << log.joined();
  // Two lines in all, the first refusal and the summary. The search text also matches the plural
  // "page messages" in the summary.
  auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto const& l) { return l.find("page message") != l.npos; }), 2)
      << log.joined();
}

TEST(PageBridge, BuiltInCommandsPassTheCapabilityCheck) {
  test::TestApp t;
  t.start();
  auto app = t.handle();
  // The two labels get different rights below: window|close is refused to runtime_setup-2 and
  // allowed to mcp-2.
  ASSERT_TRUE(app.create_window(secondary("runtime_setup-2")));
  ASSERT_TRUE(app.create_window(secondary("mcp-2")));

  // A null label means the calling window, which is why mcp-2 ends up maximized.
  EXPECT_EQ(t.invoke("window|toggleMaximize", {{"label", nullptr}}, "mcp-2"),
            (json{{"id", 1}, {"ok", true}, {"value", nullptr}}));
  EXPECT_TRUE(t.backend().window("mcp-2")->maximized);
  // A label may also name another window: here main asks about mcp-2.
  EXPECT_EQ(t.invoke("window|isMaximized", {{"label", "mcp-2"}}, "main")["value"], true);
  EXPECT_EQ(t.invoke("app|version")["value"], "1.0.5501");

  auto refused = t.invoke("window|close", {{"label", nullptr}}, "runtime_setup-2");
  EXPECT_EQ(refused["error"], "Command window|close not allowed for window `runtime_setup-2`");
  auto setter = t.invoke("window|setTitle", {{"title", "x"}});
  EXPECT_EQ(setter["ok"], false);
  EXPECT_EQ(t.invoke("plugin:process|restart")["ok"], false);
  // The refused close had no effect, so the window is still there.
  EXPECT_TRUE(app.get_window("runtime_setup-2"));

  EXPECT_EQ(t.invoke("window|close", {{"label", nullptr}}, "mcp-2")["ok"], true);
  EXPECT_FALSE(app.get_window("mcp-2"));
  // Allowed but not built: an honest error, never a silent success.
  EXPECT_EQ(t.invoke("path|join")["error"], "built-in command `path|join` is not implemented");
}

TEST(PageBridge, ChannelMessagesGoToThePageThatCreatedTheChannel) {
  test::TestApp t;
  t.start();
  auto app = t.handle();
  ASSERT_TRUE(app.create_window(secondary("updater")));
  // The attachment ties the channel to the page now loaded in updater; 4 is the channel number
  // that comes back in the push.
  auto attachment = t.backend().window("updater")->attachment;
  auto channel = app.channel(attachment, 4);
  ASSERT_TRUE(channel.send(json{{"event", "Progress"}}));
  t.settle();
  EXPECT_THAT(t.backend().window("updater")->pushes,
              ElementsAre(R"({"type":"channel","channel":4,"message":{"event":"Progress"}})"));
  EXPECT_TRUE(t.backend().window("main")->pushes.empty());
  ASSERT_TRUE(app.get_window("updater")->destroy());
  // With its page gone the channel has nowhere to deliver, and send() reports that as a failure.
  EXPECT_FALSE(channel.send(1));
}

TEST(MainLoop, WorkFromOtherThreadsRunsOnTheLoopAndFailsOnceItEnded) {
  test::TestApp t;
  t.start();
  auto app = t.handle();
  std::thread::id loop_thread;
  // run_on_ui() waits for the lambda and passes its result back, so loop_thread can be read as
  // soon as the call returns.
  auto ran = app.run_on_ui([&]() -> Result<int> {
    loop_thread = std::this_thread::get_id();
    return 7;
  });
  ASSERT_TRUE(ran);
  EXPECT_EQ(*ran, 7);
  EXPECT_NE(loop_thread, std::this_thread::get_id());

  // The code given to exit() is the one that join() hands back once the loop has ended.
  app.exit(3);
  auto code = t.join();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 3);
  // The window can still be looked up after the end; it is the operation that fails, with an error
  // rather than by waiting for a loop that no longer runs.
  auto late = app.get_window("main")->show();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "the event loop is not running");
}

TEST(Tray, MenuLabelsFollowTheLocaleAndToolkitFailuresComeBack) {
  test::TestApp t;
  t.start();
  auto app = t.handle();
  // Joins id and text, so the comparison shows the ids staying the same while the labels change
  // with the locale.
  auto texts = [](Menu const& m) {
    std::vector<std::string> out;
    for (auto const& i : m.items()) out.push_back(i.id + "=" + i.text);
    return out;
  };
  auto en = build_tray_menu(app, "en-US");
  ASSERT_TRUE(en);
  EXPECT_THAT(texts(*en), ElementsAre("open_main=Open Main Window", "quit=Quit"));
  auto zh = build_tray_menu(app, "zh-CN");
  ASSERT_TRUE(zh);
  EXPECT_THAT(texts(*zh), ElementsAre("open_main=打开主窗口", "quit=退出"));

  t.backend().fail("validate_menu", "menu refused");
  auto failed = build_tray_menu(app, "zh-CN");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "menu refused");
}

TEST(Opener, OpensOnlyWebAndMailAddressesThroughAnArgumentVector) {
  test::TestApp t;
  t.start();
  auto opener = t.handle().opener();
  // The semicolon and the escaped blank must arrive untouched: the address is passed as one
  // argument, with no shell to split it.
  ASSERT_TRUE(opener.open_url("https://app.pelmax.cn/docs?q=a;rm%20-rf"));
  // Covers schemes other than web and mail, a leading dash that a launcher could take for an
  // option, text that is no address, and a trailing line break.
  for (auto bad : {"javascript:alert(1)", "file:///etc/passwd", "-e", "not a url", "https://x/\n"}) {
    EXPECT_FALSE(opener.open_url(bad)) << bad;
  }
  EXPECT_FALSE(opener.open_path("relative/dir"));
  t.backend().fail("launch", "no handler");
  // A mail address passes the check and gets as far as the launch, so the error is the toolkit's
  // own.
  auto failed = opener.open_url("mailto:a@b.c");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "no handler");
  // Only the first address counts as launched; the refused ones did not reach the backend, and the
  // failed launch left no entry.
  EXPECT_THAT(t.backend().launches(),
              ElementsAre(ElementsAre("xdg-open", "https://app.pelmax.cn/docs?q=a;rm%20-rf")));
}

TEST(Dialogs, AnswerFromTheBackendAndCancellationIsEmpty) {
  test::TestApp t;
  t.start();
  auto dialogs = t.handle().dialogs();
  // Queues a single answer, two paths and accepted. The three dialogs after the first find none
  // and count as cancelled.
  t.backend().answer_dialogs_with({{"/home/u/a", "/home/u/b"}, true});
  EXPECT_THAT(dialogs.pick_folders("选择文件夹"), ElementsAre("/home/u/a", "/home/u/b"));
  // Cancelling is not an error: it shows as no folder, an empty list or false, depending on the
  // call.
  EXPECT_FALSE(dialogs.pick_folder("选择工作目录"));
  EXPECT_TRUE(dialogs.pick_files("选择文件").empty());
  EXPECT_FALSE(dialogs.confirm("t", "m"));
  auto shown = t.backend().dialogs_shown();
  // Cancelled dialogs were shown as well, so all four are recorded, in the order they were asked.
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[0].title, "选择文件夹");
  EXPECT_EQ(shown[1].kind, platform::DialogKind::PickFolder);
}

// A page's call that is answered later, when the user (or the end) answers its dialog.
std::shared_future<std::string> invoke_later(test::TestApp& t, std::string const& label, std::string const& cmd,
                                             json args) {
  // Held by the callback too, since the reply may come long after this function has returned.
  auto reply = std::make_shared<std::promise<std::string>>();
  json message = {{"type", "invoke"}, {"id", 1}, {"secret", t.secret(label)}, {"cmd", cmd}, {"args", std::move(args)}};
  t.backend().inject_page_message(label, message.dump(), [reply](std::string text) { reply->set_value(text); });
  return reply->get_future().share();
}

TEST(Dialogs, StayAboveTheWindowThatAskedForThem) {
  test::TestApp t;
  t.start();
  ASSERT_TRUE(t.handle().create_window(secondary("plugins")));
  t.backend().answer_dialogs_with({{"/work"}, true});
  // With a single folder chosen, the page gets the path as a plain string.
  EXPECT_EQ(t.invoke("plugin:dialog|open", {{"directory", true}}, "plugins")["value"], "/work");
  t.backend().answer_dialogs_with({{}, true});
  EXPECT_EQ(t.invoke("plugin:dialog|confirm", {{"title", "t"}, {"message", "m"}}, "main")["value"], true);
  // Passing a label makes that window the parent for a dialog the program itself opens.
  EXPECT_FALSE(t.handle().dialogs("plugins").pick_folder("选择工作目录"));
  EXPECT_FALSE(t.handle().dialogs().confirm("t", "m"));
  auto shown = t.backend().dialogs_shown();
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[0].parent_label, "plugins");
  EXPECT_EQ(shown[1].parent_label, "main");
  EXPECT_EQ(shown[2].parent_label, "plugins");
  // Without a window of its own, the backend puts the dialog above main.
  EXPECT_FALSE(shown[3].parent_label);
}

TEST(Ending, OpenDialogsAnswerAsCancelledAndTheLoopEndsWithTheAskedCode) {
  test::TestApp t;
  // Questions now stay open until they are answered or the end is asked for, which is what this
  // test needs to have some pending.
  t.backend().hold_questions(true);
  std::mutex mu;
  std::vector<int> hooked;
  t.app().set_end_requested_hook([&](int code) {
    std::lock_guard lock(mu);
    hooked.push_back(code);
  });
  t.start();
  // One question asked off the loop, as a deep link's and a picker's are, and one by a page.
  auto asked = std::async(std::launch::async, [h = t.handle()] { return h.dialogs().confirm("打开链接？", "x"); });
  auto page = invoke_later(t, "main", "plugin:dialog|ask", {{"title", "t"}, {"message", "m"}});
  // Both questions must be open before exit(), or the test would not show that waiting dialogs are
  // released.
  ASSERT_TRUE(test::eventually([&] { return t.backend().open_questions().size() == 2; }));
  EXPECT_FALSE(t.handle().ending());

  // Asked from a thread of its own, as the signal watcher asks.
  std::thread([h = t.handle()] { h.exit(0); }).join();
  // Nobody answers the dialog; it is the end of the program that releases this blocked thread,
  // with false.
  ASSERT_EQ(asked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(asked.get());
  ASSERT_EQ(page.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The page gets an ordinary successful reply with false, the same as if the user had said no.
  EXPECT_EQ(json::parse(page.get()), (json{{"id", 1}, {"ok", true}, {"value", false}}));
  auto ran = t.join();
  ASSERT_TRUE(ran);
  EXPECT_EQ(*ran, 0);
  EXPECT_TRUE(t.handle().ending());
  {
    std::lock_guard lock(mu);
    // The hook ran exactly once, with the code that was passed to exit().
    EXPECT_THAT(hooked, ElementsAre(0));
  }
  // Once the end is asked for, a dialog answers at once and opens nothing.
  auto const shown = t.backend().dialogs_shown().size();
  EXPECT_FALSE(t.handle().dialogs().confirm("t", "m"));
  EXPECT_TRUE(t.handle().dialogs().pick_files("选择文件").empty());
  EXPECT_EQ(t.backend().dialogs_shown().size(), shown);
}

TEST(Dialogs, PastTheCapAQuestionIsAnsweredAsCancelledAtOnceAndAnAnswerMakesRoom) {
  test::TestApp t;
  t.start();
  {
    // Answered dialogs of either path leave no count behind.
    norvel::test::LogCapture log;
    for (int i = 0; i < 10; ++i) {
      // Two answers for the two dialogs of a round, one asked by the page and one by the program.
      // Ten rounds make 20 dialogs, well past the cap of 8, so a count that was not given back
      // would show in the log.
      t.backend().answer_dialogs_with({{}, true});
      t.backend().answer_dialogs_with({{}, true});
      EXPECT_EQ(t.invoke("plugin:dialog|confirm", {{"title", "t"}, {"message", "m"}})["value"], true);
      EXPECT_TRUE(t.handle().dialogs().confirm("t", "m"));
    }
    EXPECT_FALSE(log.contains("dialogs are waiting"));
  }
  t.backend().hold_questions(true);
  auto ask = [h = t.handle()] { return h.dialogs().confirm("打开链接？", "x"); };
  std::vector<std::future<bool>> waiting;
  // confirm() blocks its caller, so filling the eight places takes eight threads.
  for (int i = 0; i < 8; ++i) waiting.push_back(std::async(std::launch::async, ask));
  ASSERT_TRUE(test::eventually([&] { return t.backend().open_questions().size() == 8; }));

  norvel::test::LogCapture log;
  // The ninth question returns false at once on the test's own thread; if it were queued, this
  // call would block.
  EXPECT_FALSE(ask());
  EXPECT_TRUE(log.contains("[Main] 8 dialogs are waiting for an answer; this one is answered as cancelled: 打开链接？"));
  // A page's own dialog counts the same; a refused link's report is one of them.
  auto page = invoke_later(t, "main", "plugin:dialog|ask", {{"title", "链接无效"}, {"message", "m"}});
  ASSERT_EQ(page.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(json::parse(page.get()), (json{{"id", 1}, {"ok", true}, {"value", false}}));
  // Neither the program's ninth question nor the page's reached the backend.
  EXPECT_EQ(t.backend().open_questions().size(), 8u);

  ASSERT_TRUE(t.backend().answer_open_question(true));
  std::vector<bool> answers;
  // The poll may run several times. get() leaves a future invalid, so valid() skips those already
  // collected, and a zero wait looks without blocking.
  ASSERT_TRUE(test::eventually([&] {
    for (auto& f : waiting)
      if (f.valid() && f.wait_for(std::chrono::seconds(0)) == std::future_status::ready) answers.push_back(f.get());
    return !answers.empty();
  }));
  EXPECT_THAT(answers, ElementsAre(true));
  // The answered question freed one place, so a new one opens and the count is back at 8.
  waiting.push_back(std::async(std::launch::async, ask));
  EXPECT_TRUE(test::eventually([&] { return t.backend().open_questions().size() == 8; }));
  // Cancels the questions still open. The futures from std::async wait for their threads when
  // destroyed, so without this the test could not finish.
  t.handle().exit(0);
  ASSERT_TRUE(t.join());
}

TEST(Dialogs, AMessageFromAPageKeepsItsKind) {
  test::TestApp t;
  t.start();
  struct Case {
    json kind;
    platform::MessageLevel level;
  };
  // The last two rows are the fallbacks: a kind that is left out and one that is not known both
  // show as Info.
  for (auto const& c : std::vector<Case>{{"info", platform::MessageLevel::Info},
                                         {"warning", platform::MessageLevel::Warning},
                                         {"error", platform::MessageLevel::Error},
                                         {nullptr, platform::MessageLevel::Info},
                                         {"fatal", platform::MessageLevel::Info}}) {
    SCOPED_TRACE(c.kind.dump());
    json args = {{"title", "t"}, {"message", "m"}};
    // A null in the table stands for leaving the key out, not for sending null.
    if (!c.kind.is_null()) args["kind"] = c.kind;
    ASSERT_EQ(t.invoke("plugin:dialog|message", args)["ok"], true);
    auto shown = t.backend().dialogs_shown();
    ASSERT_FALSE(shown.empty());
    // The list of shown dialogs grows with each case, so the newest entry is the one to check.
    EXPECT_EQ(shown.back().kind, platform::DialogKind::Message);
    EXPECT_EQ(shown.back().level, c.level);
    EXPECT_EQ(shown.back().message, "m");
  }
}

TEST(Redact, LinksLoseUserinfoQueryAndFragment) {
  // User name, password, query and fragment go; host, port and path stay, so the link can still be
  // recognised in a log.
  EXPECT_EQ(redact_url("https://u:pw@app.pelmax.cn:8443/a/b?token=1#x"), "https://app.pelmax.cn:8443/a/b");
  EXPECT_EQ(redact_url("pelmax-desktop-cn://run-flow/f1?prompt=secret&__sig=abc"), "pelmax-desktop-cn://run-flow/f1");
  // Text without a scheme is still cut at the question mark, so a malformed link does not keep its
  // query.
  EXPECT_EQ(redact_url("no scheme?key=1"), "no scheme");
  // Arguments are treated one by one: the program path and the flag pass unchanged, and the link
  // loses its code.
  EXPECT_THAT(redact_args({"/usr/bin/app", "--flag", "pelmax-desktop-cn://oauth-callback?code=1"}),
              ElementsAre("/usr/bin/app", "--flag", "pelmax-desktop-cn://oauth-callback"));
}

}  // namespace
}  // namespace norvel::shell
