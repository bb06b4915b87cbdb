// The real program under openbox on a 1920x1080 screen drawn at scale 2, where the screen is
// 960x540 logical pixels, smaller than main's configured size and minimum: main opens within
// the screen, and maximised it fills the work area instead of running off its bottom edge.
#include "integration/app/page_client.hpp"
#include "integration/shell/program_fixture.hpp"
#include "integration/shell/x_desktop.hpp"

#include <gmock/gmock.h>

namespace {

using norvel::test::Program;
using norvel::test::ProgramOptions;
using namespace norvel::test::x_desktop;

constexpr int screen_width = 1920, screen_height = 1080;

bool within_screen(Geometry const& g) {
  return g.x >= 0 && g.y >= 0 && g.width > 0 && g.height > 0 && g.x + g.width <= screen_width &&
         g.y + g.height <= screen_height;
}

TEST(GtkScaledScreen, MainFitsTheScreenOpenedAndMaximised) {
  ASSERT_TRUE(std::getenv("DISPLAY")) << "run under xvfb-run";
  WindowManager wm;
  ASSERT_TRUE(wm.running()) << wm.why();
  ProgramOptions options;
  options.args = {"--test-bridge"};
  options.env = {{"GDK_SCALE", "2"}, {"LANG", "C"}, {"SPDLOG_LEVEL", "debug"}};
  char const* asan = std::getenv("ASAN_OPTIONS");
  options.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
  Program program(options);
  ASSERT_TRUE(program.wait_log("[Shell] window `main` loaded norvel://localhost/", Program::first_page_limit))
      << program.err_text() << program.log_text();
  std::optional<std::string> found;
  ASSERT_TRUE(eventually([&] { return (found = visible_window_titled(program.pid(), "PelMax")).has_value(); }));
  std::string const main = *found;
  EXPECT_TRUE(eventually([&] { return within_screen(geometry_of(main)); })) << geometry_of(main);

  auto const port = program.bridge_port();
  ASSERT_NE(port, 0) << program.err_text();
  norvel::test::PageClient page(port, "main");
  EXPECT_EQ(page.invoke("plugin:window|maximize")["ok"], true);
  EXPECT_TRUE(eventually([&] { return maximized(main); })) << net_wm_state(main);
  Geometry full;
  EXPECT_TRUE(eventually([&] {
    full = geometry_of(main);
    return full.width == screen_width && full.height == screen_height;
  })) << full << " is not the whole " << screen_width << "x" << screen_height << " screen";
  EXPECT_TRUE(within_screen(full)) << full;

  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  EXPECT_EQ(program.wait_exit(std::chrono::seconds(30)), 0) << program.err_text();
}

}  // namespace
