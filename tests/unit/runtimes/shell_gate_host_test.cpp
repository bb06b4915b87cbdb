// The gate's host on the real shell core (headless backend): the set-up window as the shell builds
// it, events to the application, window changes by label.
#include "runtime_manager/gate.hpp"
#include "runtime_manager/shell_gate_host.hpp"

#include "context/context.hpp"
#include "context/page_table.hpp"
#include "shell/app.hpp"
#include "shell/headless/headless_backend.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace norvel::runtimes {
namespace {

// A shell is run on the headless backend, and the gate's host is exercised inside the set-up hook,
// where an application handle is available. Calls go in through the host, and their effects are
// read from the backend's window records and from a listener on the handle. The hook ends by
// asking the backend to quit, which lets app.run return so that the final checks can be made.
TEST(ShellGateHost, WindowsAndEventsGoThroughTheShell) {
  auto ctx = context::build_context(context::embedded_context_sources(),
                                    std::make_unique<context::EmbeddedPages>(context::embedded_pages_table));
  ASSERT_TRUE(ctx) << ctx.error().message;
  runtime::Runtime rt;
  auto backend = std::make_unique<shell::HeadlessBackend>();
  // The backend is moved into the application on the next line, so the plain pointer is taken
  // first; it is used only while app is alive.
  shell::HeadlessBackend* be = backend.get();
  shell::App app(std::move(*ctx), std::move(backend), rt);

  std::atomic<int> heard{0};
  app.set_setup_hook([&](shell::AppHandle const& handle) -> Result<void> {
    auto host = make_shell_gate_host(handle);
    EXPECT_TRUE(host->has_window("main"));
    EXPECT_FALSE(host->has_window("runtime_setup"));

    EXPECT_TRUE(host->create_window(setup_window_options()));
    auto setup = be->window("runtime_setup");
    EXPECT_TRUE(setup);
    if (setup) {
      EXPECT_EQ(setup->spec.url, "/runtime-setup.html?lang=cn");
      EXPECT_EQ(setup->spec.title, "环境初始化");
      EXPECT_EQ(setup->spec.width, 480);
      EXPECT_EQ(setup->spec.height, 300);
      EXPECT_FALSE(setup->spec.resizable);
      EXPECT_FALSE(setup->spec.decorations);
      EXPECT_TRUE(setup->spec.center);
    }

    // The listener is registered before the emit, as the record has to be heard by it. It counts
    // only payloads with the pending stage, so an event with other content would leave the count
    // at 0.
    handle.listen(std::string(install_progress_event), [&](shell::Event const& e) {
      if (e.payload.find("\"stage\":\"pending\"") != std::string::npos) ++heard;
    });
    RuntimeInstallProgress record{"uv", "uv", "pending", 0, std::nullopt, 0, 1};
    EXPECT_TRUE(host->emit(install_progress_event, common::OrderedJson(record)));

    EXPECT_TRUE(host->show_window("main"));
    EXPECT_TRUE(host->focus_window("main"));
    EXPECT_TRUE(be->window("main")->visible);
    EXPECT_TRUE(be->window("main")->focused);
    EXPECT_TRUE(host->close_window("runtime_setup"));
    EXPECT_FALSE(host->show_window("absent"));
    be->quit(0);
    return ok();
  });
  auto code = app.run();
  rt.shutdown();
  ASSERT_TRUE(code) << code.error().message;
  // The count is read after the runtime has shut down.
  EXPECT_EQ(heard.load(), 1);
  EXPECT_FALSE(be->window("runtime_setup"));
}

}  // namespace
}  // namespace norvel::runtimes
