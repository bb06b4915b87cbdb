// The real program under a real window manager (openbox on a virtual X display, no tray host on
// the session bus), driven with synthetic pointer input as a user would: the frameless main
// window resizes from each edge, maximises and restores on a double click on its title bar,
// stays reachable when its page's close button is pressed, and ends at once on SIGTERM while
// dialogs are open.
#include "integration/app/page_client.hpp"
#include "integration/shell/program_fixture.hpp"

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

// Runs an X tool to its end and gives what it printed.
std::string run(std::vector<std::string> argv) {
  auto const program = bp::search_path(argv.front());
  EXPECT_FALSE(program.empty()) << argv.front() << " is not installed (scripts/setup installs it)";
  if (program.empty()) return {};
  bp::ipstream out;
  bp::child child(program, bp::args(std::vector<std::string>(argv.begin() + 1, argv.end())), bp::std_out > out,
                  bp::std_err > bp::null);
  std::string text{std::istreambuf_iterator<char>(out), {}};
  child.wait();
  return text;
}

// Polls the display until `done` holds or `limit` passes; the display belongs to other processes.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto const deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(Geometry const&) const = default;
};

std::ostream& operator<<(std::ostream& os, Geometry const& g) {
  return os << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

Geometry geometry_of(std::string const& window) {
  std::istringstream lines(run({"xdotool", "getwindowgeometry", "--shell", window}));
  Geometry g;
  for (std::string line; std::getline(lines, line);) {
    auto const eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto const key = line.substr(0, eq);
    int const value = std::atoi(line.c_str() + eq + 1);
    if (key == "X") g.x = value;
    if (key == "Y") g.y = value;
    if (key == "WIDTH") g.width = value;
    if (key == "HEIGHT") g.height = value;
  }
  return g;
}

std::string net_wm_state(std::string const& window) { return run({"xprop", "-id", window, "_NET_WM_STATE"}); }
bool maximized(std::string const& window) {
  auto const state = net_wm_state(window);
  return state.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos &&
         state.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos;
}
// The ICCCM state: "Normal", "Iconic", or empty once the window is withdrawn (unmapped for good).
std::string wm_state(std::string const& window) {
  auto const text = run({"xprop", "-id", window, "WM_STATE"});
  auto const at = text.find("window state: ");
  if (at == std::string::npos) return {};
  auto const from = at + std::string("window state: ").size();
  return text.substr(from, text.find('\n', from) - from);
}

// Visible top-level windows of the process, as the window manager maps them.
std::vector<std::string> visible_windows(int pid) {
  std::istringstream lines(run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}));
  std::vector<std::string> ids;
  for (std::string id; std::getline(lines, id);)
    if (!id.empty()) ids.push_back(id);
  return ids;
}

// The title the window manager shows for a window.
std::string title_of(std::string const& window) {
  auto const text = run({"xprop", "-id", window, "_NET_WM_NAME"});
  auto const open = text.find('"');
  auto const close = text.rfind('"');
  return open == std::string::npos || close == open ? std::string() : text.substr(open + 1, close - open - 1);
}

// The visible window of the process with that title. The start-up gate may show the runtime
// set-up window beside main (it stays when the set-up fails, as it does without sources), so main
// is told by its title rather than by being the only window.
std::optional<std::string> visible_window_titled(int pid, std::string const& title) {
  for (auto const& id : visible_windows(pid))
    if (title_of(id) == title) return id;
  return std::nullopt;
}

void move_pointer(int x, int y) { run({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}); }

// Presses on `window` at (x, y), drags to (to_x, to_y) and releases, as a hand does: the button
// stays down until the window has followed. A loaded machine can hold the press back in the
// program's queue, and a drag the program starts after the button is up is never started; so the
// pointer moves to and fro by a pixel half-way until the resize has begun, then goes to its end,
// and is released once the window has got there.
void press_drag_release(std::string const& window, int x, int y, int to_x, int to_y) {
  Geometry const before = geometry_of(window);
  move_pointer(x, y);
  run({"xdotool", "mousedown", "1"});
  int const mid_x = (x + to_x) / 2, mid_y = (y + to_y) / 2;
  int step = 0;
  Geometry mid;
  bool const began = eventually(
      [&] {
        move_pointer(mid_x + step++ % 2, mid_y);
        return (mid = geometry_of(window)) != before;
      },
      std::chrono::seconds(10));
  move_pointer(to_x, to_y);
  if (began) eventually([&] { return geometry_of(window) != mid; }, std::chrono::seconds(5));
  run({"xdotool", "mouseup", "1"});
}

void double_click(int x, int y) {
  run({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
  run({"xdotool", "click", "--repeat", "2", "--delay", "80", "1"});
}

// The window manager owns the display for as long as the test runs. On a machine busy with the
// rest of the suite it may take long to start, or give up once; it is given a second start, and
// what it said is kept for the failure.
class WindowManager {
 public:
  WindowManager() {
    auto const program = bp::search_path("openbox");
    if (program.empty()) {
      why_ = "openbox is not installed (scripts/setup installs it)";
      return;
    }
    auto const owns_display = [] {
      return run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos;
    };
    for (int attempt = 0; attempt < 2 && !running_; ++attempt) {
      bp::ipstream said;
      child_ = bp::child(program, "--sm-disable", bp::std_out > bp::null, bp::std_err > said);
      running_ = eventually([&] { return owns_display() || !child_.running(); }, std::chrono::seconds(60)) &&
                 child_.running() && owns_display();
      if (running_) {
        // Nothing reads it from here on: what it says would fill the pipe and stop it.
        reader_ = std::thread([said = std::move(said)]() mutable {
          for (std::string line; std::getline(said, line);) {
          }
        });
        break;
      }
      if (child_.running()) child_.terminate();
      child_.wait();
      std::string text{std::istreambuf_iterator<char>(said), {}};
      why_ += "openbox did not take the display (exit code " + std::to_string(child_.exit_code()) + "): " + text + "\n";
    }
  }
  ~WindowManager() {
    if (child_.valid() && child_.running()) {
      child_.terminate();
      child_.wait();
    }
    if (reader_.joinable()) reader_.join();
  }
  bool running() const { return running_; }
  std::string const& why() const { return why_; }

 private:
  bp::child child_;
  std::thread reader_;
  bool running_ = false;
  std::string why_;
};

constexpr int border = 5;       // the resize border of a frameless window
constexpr int toolbar = 40;     // the main page's title bar
constexpr int close_inset = 4 + 18;  // the close button's middle, from the page's right edge
constexpr char main_title[] = "PelMax";  // the configured title of window main

unsigned short bridge_port(Program& p) {
  std::string const prefix = "[TestBridge] listening on http://127.0.0.1:";
  auto line = p.wait_out(prefix);
  if (!line) return 0;
  return static_cast<unsigned short>(std::stoi(line->substr(line->find(prefix) + prefix.size())));
}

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
  SCOPED_TRACE("SIGTERM with a link warning, a question and a chooser open ends within two seconds");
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
  auto port = bridge_port(*program);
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
  if (took >= std::chrono::seconds(2)) {
    auto const log = program->log_text();
    ADD_FAILURE() << "ended after " << took.count() << " ms; the log ends with:\n"
                  << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  }
  EXPECT_THAT(program->err_text(), Not(HasSubstr("ERROR: AddressSanitizer")));
}

}  // namespace
