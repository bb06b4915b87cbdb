// The X desktop as the window-manager runs see it: X tools run to their end, window geometry and
// state read with xdotool and xprop, and openbox owning the display for the test's life.
#pragma once

#include <boost/process.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace norvel::test::x_desktop {

namespace bp = boost::process;
using Clock = std::chrono::steady_clock;

// Runs an X tool to its end and gives what it printed.
inline std::string run(std::vector<std::string> argv) {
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

inline std::ostream& operator<<(std::ostream& os, Geometry const& g) {
  return os << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

inline Geometry geometry_of(std::string const& window) {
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

inline std::string net_wm_state(std::string const& window) { return run({"xprop", "-id", window, "_NET_WM_STATE"}); }
inline bool maximized(std::string const& window) {
  auto const state = net_wm_state(window);
  return state.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos &&
         state.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos;
}
// The ICCCM state: "Normal", "Iconic", or empty once the window is withdrawn (unmapped for good).
inline std::string wm_state(std::string const& window) {
  auto const text = run({"xprop", "-id", window, "WM_STATE"});
  auto const at = text.find("window state: ");
  if (at == std::string::npos) return {};
  auto const from = at + std::string("window state: ").size();
  return text.substr(from, text.find('\n', from) - from);
}

// Visible top-level windows of the process, as the window manager maps them.
inline std::vector<std::string> visible_windows(int pid) {
  std::istringstream lines(run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}));
  std::vector<std::string> ids;
  for (std::string id; std::getline(lines, id);)
    if (!id.empty()) ids.push_back(id);
  return ids;
}

// The title the window manager shows for a window.
inline std::string title_of(std::string const& window) {
  auto const text = run({"xprop", "-id", window, "_NET_WM_NAME"});
  auto const open = text.find('"');
  auto const close = text.rfind('"');
  return open == std::string::npos || close == open ? std::string() : text.substr(open + 1, close - open - 1);
}

// The visible window of the process with that title. The start-up gate may show the runtime
// set-up window beside main (it stays when the set-up fails, as it does without sources), so main
// is told by its title rather than by being the only window.
inline std::optional<std::string> visible_window_titled(int pid, std::string const& title) {
  for (auto const& id : visible_windows(pid))
    if (title_of(id) == title) return id;
  return std::nullopt;
}

inline void move_pointer(int x, int y) { run({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}); }

// Presses on `window` at (x, y), drags to (to_x, to_y) and releases, as a hand does: the button
// stays down until the window has followed. A loaded machine can hold the press back in the
// program's queue, and a drag the program starts after the button is up is never started; so the
// pointer moves to and fro by a pixel half-way until the resize has begun, then goes to its end,
// and is released once the window has got there.
inline void press_drag_release(std::string const& window, int x, int y, int to_x, int to_y) {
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

inline void double_click(int x, int y) {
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


}  // namespace norvel::test::x_desktop
