// The real program under a real window manager (openbox on a virtual X display, no tray host on
// the session bus), driven with synthetic pointer input as a user would: the frameless main
// window resizes from each edge, maximises and restores on a double click on its title bar,
// stays reachable when its page's close button is pressed, and ends at once on SIGTERM while
// dialogs are open.
#include "integration/app/page_client.hpp"
#include "integration/shell/program_fixture.hpp"
#include "integration/shell/x_desktop.hpp"

#include <gmock/gmock.h>

#include <csignal>
#include <sstream>
#include <thread>

namespace {

namespace bp = boost::process;
using norvel::test::Program;
using norvel::test::ProgramOptions;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;
using namespace norvel::test::x_desktop;

constexpr int border = 5;       // the resize border of a frameless window
constexpr int toolbar = 40;     // the main page's title bar
constexpr int close_inset = 4 + 18;  // the close button's middle, from the page's right edge
constexpr char main_title[] = "PelMax";  // the configured title of window main

class GtkUnderAWindowManager : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::getenv("DISPLAY")) << "run under xvfb-run";
    ASSERT_TRUE(wm.running()) << wm.why();
    ProgramOptions options;
    options.args = {"--test-bridge"};
    options.env = {{"SPDLOG_LEVEL", "debug"}, {"LANG", "C"}, {"LANGUAGE", ""}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}};
    // The leak scan of a sanitized web view process takes seconds after the program has ended
    // and is no part of its end, which these runs time; the other gtk runs check for leaks.
    char const* asan = std::getenv("ASAN_OPTIONS");
    options.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
    program = std::make_unique<Program>(options);
    ASSERT_TRUE(program->wait_log("[Shell] window `main` loaded norvel://localhost/", Program::first_page_limit))
        << program->err_text() << program->log_text();
    // The page is drawn and its handlers installed once it reports its first diagnostic.
    ASSERT_TRUE(program->wait_log("[channel][frontend] app_mounted_channel_diagnosis_start")) << program->log_text();
    std::optional<std::string> found;
    ASSERT_TRUE(eventually([&] { return (found = visible_window_titled(program->pid(), main_title)).has_value(); }))
        << visible_windows(program->pid()).size() << " visible windows, none titled " << main_title;
    main = *found;
  }

  // Waits for the geometry to differ from `before` and settle.
  Geometry changed_from(Geometry const& before) {
    Geometry now;
    eventually([&] { return (now = geometry_of(main)) != before; }, std::chrono::seconds(5));
    return now;
  }

  WindowManager wm;
  std::unique_ptr<Program> program;
  std::string main;
};

// One program start for the whole session, as each start of a sanitized web view costs seconds.
TEST_F(GtkUnderAWindowManager, ResizeMaximiseCloseWithoutATrayHostAndSigtermWithDialogsOpen) {
  {
    SCOPED_TRACE("edges resize within the minimum; the title bar maximises and restores");
    struct Case {
      char const* edge;
      double along_x, along_y;  // where on the edge the press lands, 0..1 of the window
      int dx, dy;
      int grow_w, grow_h, move_x, move_y;  // expected change
    } const cases[] = {
        {"east", 1, 0.5, 40, 0, 40, 0, 0, 0},
        {"south", 0.5, 1, 0, 40, 0, 40, 0, 0},
        {"west", 0, 0.5, -40, 0, 40, 0, -40, 0},
        {"north", 0.5, 0, 0, -40, 0, 40, 0, -40},
        {"south-east corner", 1, 1, 30, 30, 30, 30, 0, 0},
    };
    for (auto const& c : cases) {
      SCOPED_TRACE(c.edge);
      Geometry const before = geometry_of(main);
      // Two pixels inside the window's outer edge, in the border the page does not cover.
      int const x = before.x + static_cast<int>(c.along_x * (before.width - 1)) + (c.along_x == 0 ? 2 : c.along_x == 1 ? -2 : 0);
      int const y = before.y + static_cast<int>(c.along_y * (before.height - 1)) + (c.along_y == 0 ? 2 : c.along_y == 1 ? -2 : 0);
      press_drag_release(main, x, y, x + c.dx, y + c.dy);
      Geometry const after = changed_from(before);
      EXPECT_EQ(after, (Geometry{before.x + c.move_x, before.y + c.move_y, before.width + c.grow_w,
                                 before.height + c.grow_h}))
          << "from " << before;
    }

    // Dragged far inward, the window stops at the configured minimum.
    Geometry const wide = geometry_of(main);
    press_drag_release(main, wide.x + wide.width - 3, wide.y + wide.height - 3, wide.x + 300, wide.y + 200);
    Geometry const least = changed_from(wide);
    EXPECT_EQ(least.width, 800);
    EXPECT_EQ(least.height, 600);

    Geometry const normal = geometry_of(main);
    int const title_x = normal.x + border + 120, title_y = normal.y + border + toolbar / 2;
    double_click(title_x, title_y);
    EXPECT_TRUE(eventually([&] { return maximized(main); })) << net_wm_state(main) << program->log_text();
    Geometry const full = geometry_of(main);
    EXPECT_GT(full.width, normal.width);
    // Maximised, the border is gone and the title bar starts at the window's edge.
    double_click(full.x + 120, full.y + toolbar / 2);
    EXPECT_TRUE(eventually([&] { return !maximized(main); })) << net_wm_state(main);
    EXPECT_TRUE(eventually([&] { return geometry_of(main) == normal; })) << geometry_of(main) << " not " << normal;
  }
  {
    SCOPED_TRACE("the page's close button iconifies main without a tray host");
    Geometry const g = geometry_of(main);
    run({"xdotool", "mousemove", std::to_string(g.x + g.width - border - close_inset),
         std::to_string(g.y + border + toolbar / 2)});
    run({"xdotool", "click", "1"});
    EXPECT_TRUE(eventually([&] { return wm_state(main) == "Iconic"; })) << "WM_STATE: " << wm_state(main) << "\n"
                                                                         << program->log_text();
    // Reachable: the window manager brings it back as it would from a task list.
    run({"xdotool", "windowactivate", main});
    EXPECT_TRUE(eventually([&] { return wm_state(main) == "Normal"; })) << "WM_STATE: " << wm_state(main);
    EXPECT_THAT(visible_windows(program->pid()), Contains(main));
  }
  SCOPED_TRACE("SIGTERM with a link warning, a question and a chooser open ends at once");
  auto const before = visible_windows(program->pid()).size();
  {
    // A later launch hands over a link without a signature; main's page warns that it was refused.
    ProgramOptions second;
    second.home = program->home();
    second.args = {"pelmax-desktop-cn://install-mcp?name=unsigned"};
    second.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};
    Program handing_over(second);
    EXPECT_EQ(handing_over.wait_exit(), 0) << handing_over.err_text();
  }
  ASSERT_TRUE(program->wait_log("[DeepLink:install-mcp] 安全校验失败")) << program->log_text();
  ASSERT_TRUE(eventually([&] { return visible_windows(program->pid()).size() == before + 1; }))
      << visible_windows(program->pid()).size() << " visible windows, " << before << " before the warning";
  auto port = program->bridge_port();
  ASSERT_NE(port, 0) << program->err_text();
  norvel::test::PageClient page(port, "main");
  // A question of the page's own and a folder chooser of the dialog service, both left open; the
  // answers the end gives them are checked headless, where the asker outlives the program.
  page.post("dialog|ask", {{"title", "Question"}, {"message", "Keep it open?"}});
  page.post("select_folders_dialog", nlohmann::json::object());
  ASSERT_TRUE(eventually([&] { return visible_windows(program->pid()).size() == before + 3; }))
      << visible_windows(program->pid()).size() << " visible windows, " << before << " before the dialogs\n"
      << program->log_text();

  auto const sent = Clock::now();
  ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
  int const code = program->wait_exit(std::chrono::seconds(10));
  auto const took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
  EXPECT_EQ(code, 0) << program->err_text();
  // It ends in a fraction of a second here (under half a second beside fourteen busy loops). The
  // bound leaves room for a moment when the whole suite starts beside this sanitizer build, and
  // still catches an end that waits out a task's grace (5 s) or a dialog's answer.
  if (took >= std::chrono::seconds(4)) {
    auto const log = program->log_text();
    ADD_FAILURE() << "ended after " << took.count() << " ms; the log ends with:\n"
                  << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  }
  EXPECT_THAT(program->err_text(), Not(HasSubstr("ERROR: AddressSanitizer")));
}

}  // namespace
