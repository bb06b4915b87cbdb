// The real program's first start on a virtual X display, with its runtimes missing and their
// download sources offline, serving a broken archive, or accepting and never answering: the
// set-up page, which loads well after the set-up has begun, shows every row and the failure with
// its retry and its way out, and main comes up within a minute whatever the sources do.
#include "integration/app/page_client.hpp"
#include "integration/shell/program_fixture.hpp"
#include "integration/shell/x_desktop.hpp"
#include "sim/downloads/download_server.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace {

namespace bp = boost::process;
namespace fs = std::filesystem;
using norvel::test::CannedResponse;
using norvel::test::Program;
using norvel::test::ProgramOptions;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
namespace x = norvel::test::x_desktop;

// Where in the log `needle` first stands, waiting up to `limit`; the time it was first seen.
std::optional<Clock::time_point> seen_in_log(Program const& p, std::string const& needle, std::chrono::seconds limit) {
  auto const deadline = Clock::now() + limit;
  while (p.log_text().find(needle) == std::string::npos) {
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polls a file another process writes
  }
  return Clock::now();
}

std::string line_with(std::string const& log, std::string const& needle) {
  auto at = log.find(needle);
  if (at == std::string::npos) return {};
  auto start = log.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  return log.substr(start, log.find('\n', at) - start);
}

constexpr char uv_path[] = "/astral-sh/uv/releases/latest/download/uv-x86_64-unknown-linux-gnu.tar.gz";

struct Case {
  char const* name;
  std::function<CannedResponse()> response;  // what each uv source answers; none: nothing listens
  bool silent;
};

TEST(GtkRuntimeSetup, TheFailureIsShownWithItsRetryAndMainComesUpWithinAMinute) {
  ASSERT_TRUE(std::getenv("DISPLAY")) << "run under xvfb-run";
  Case const cases[] = {
      {"offline", nullptr, false},
      {"a broken archive", [] { return CannedResponse::ok("not an archive"); }, false},
      {"every source silent", [] { return CannedResponse::never_answering(); }, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    norvel::test::DownloadServer server;
    std::string const base = c.response ? server.base_url() : "http://127.0.0.1:9";
    std::string const releases = base + uv_path;
    if (c.response) {
      server.route(uv_path, c.response());
      server.route("/a/" + releases, c.response());
      server.route("/b/" + releases, c.response());
    }
    // Every host named, the ones of no interest blank, so nothing leaves the machine; limits that
    // let three silent sources outlast the set-up's limit within the test's time.
    nlohmann::json sources = {
        {"hosts",
         {{"github_releases", base}, {"github_proxy_a", base + "/a"}, {"github_proxy_b", base + "/b"},
          {"github_proxy_c", ""}, {"nodejs_official", ""}, {"npm_mirror_cdn", ""}, {"university_mirror", ""},
          {"cloud_vendor_mirror", ""}, {"maker_storage", ""}}},
        {"limits_ms", {{"setup", 8000}, {"idle", 5000}}}};
    auto const dir = norvel::test::fresh_dir();
    { std::ofstream(dir / "sources.json") << sources.dump(); }

    ProgramOptions options;
    options.args = {"--test-bridge"};
    options.env = {{"SPDLOG_LEVEL", "debug"}, {"LANG", "C"}, {"LANGUAGE", ""}, {"LC_ALL", ""},
                   {"NORVEL_RUNTIME_SOURCES", (dir / "sources.json").string()}};
    auto const started = Clock::now();
    Program program(options);

    // Main is up within a minute of the start, on time whatever the sources do.
    bool const main_up = [&] {
      while (Clock::now() - started < std::chrono::seconds(60)) {
        if (x::visible_window_titled(program.pid(), "PelMax")) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return false;
    }();
    // A program stopped before its first window may have said why only on its standard error.
    EXPECT_TRUE(main_up) << program.log_text() << "\nits standard error:\n"
                         << program.err_text() << "\nits threads:\n" << program.threads_text();
    if (c.silent) {
      EXPECT_TRUE(program.wait_log("[RuntimeInstaller] 运行时安装 8 秒内未完成，先显示主窗，安装在后台继续"));
    }

    auto const failed = seen_in_log(program, "[RuntimeInstaller] 运行时安装出错: ", std::chrono::seconds(90));
    ASSERT_TRUE(failed) << program.log_text();
    auto const loaded = seen_in_log(program, "[Shell] window `runtime_setup` loaded", Program::first_page_limit);
    ASSERT_TRUE(loaded) << program.log_text();
    // The page shows the failure within ten seconds of it, or of its own load when that came later.
    std::string const failed_view = "runtime_setup_view detail=Some(\"view=failed rows=uv:error*,";
    auto const shown = seen_in_log(program, failed_view, std::chrono::seconds(30));
    ASSERT_TRUE(shown) << program.log_text();
    EXPECT_LE(*shown - std::max(*failed, *loaded), std::chrono::seconds(10));

    // Every row, Node.js and Python included, whose only records came before the page listened;
    // the retry and the way out.
    auto const line = line_with(program.log_text(), failed_view);
    EXPECT_THAT(line, HasSubstr(",node:"));
    EXPECT_THAT(line, HasSubstr(",python:"));
    EXPECT_THAT(line, HasSubstr("buttons=retry,close\")")) << line;
    // A page that was there while main came up ahead of the installation said so, with its way out.
    if (c.silent && *loaded + std::chrono::seconds(2) < *failed) {
      EXPECT_THAT(program.log_text(), HasSubstr("runtime_setup_view detail=Some(\"view=continuing rows=uv:"));
      EXPECT_THAT(line_with(program.log_text(), "view=continuing"), HasSubstr("buttons=hide\")"));
    }

    {
      // A page of the set-up window that subscribes only now, long after every record was sent,
      // is told each row's last record and the run's state when it asks.
      auto const port = program.bridge_port();
      ASSERT_NE(port, 0) << program.err_text();
      norvel::test::PageClient late(port, "runtime_setup");
      ASSERT_EQ(late.listen("runtime-install-progress")["ok"], true);
      ASSERT_EQ(late.listen("runtime-setup-state")["ok"], true);
      ASSERT_EQ(late.invoke("get_runtime_setup_state")["ok"], true);
      std::vector<std::string> rows;
      for (int i = 0; i < 3; ++i) {
        auto row = late.next_event("runtime-install-progress", std::chrono::seconds(10));
        ASSERT_TRUE(row) << "row " << i;
        rows.push_back((*row)["name"].get<std::string>() + ":" + (*row)["stage"].get<std::string>());
      }
      EXPECT_EQ(rows.front(), "uv:error");
      EXPECT_EQ(rows[1], "node:ready");
      EXPECT_EQ(late.next_event("runtime-setup-state", std::chrono::seconds(10)),
                (nlohmann::json{{"running", false}, {"main_shown", c.silent}}));
    }

    // The window has grown from its first 480x300 to show the rows and their texts whole.
    // The set-up window is the shown window that is not main.
    std::optional<std::string> setup_window;
    for (auto const& id : x::visible_windows(program.pid()))
      if (x::title_of(id) != "PelMax") setup_window = id;
    ASSERT_TRUE(setup_window) << "the set-up window is not shown";
    x::Geometry grown;
    EXPECT_TRUE(x::eventually([&] { return (grown = x::geometry_of(*setup_window)).height > 300; })) << grown;
    EXPECT_EQ(grown.width, 480);

    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    EXPECT_EQ(program.wait_exit(std::chrono::seconds(30)), 0) << program.err_text();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

}  // namespace
