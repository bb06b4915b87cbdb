// The program's entry point: log, context, application, set-up hook, main loop.
#include "builtin_tools/trace.hpp"
#include "common/debug_notation.hpp"
#include "common/state.hpp"
#include "context/context.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell/dispatcher.hpp"
#include "shell/headless/headless_backend.hpp"
#include "shell/logging/logging.hpp"
#include "shell/pending_links.hpp"
#include "shell/setup.hpp"
#ifdef NORVEL_TEST_BRIDGE
#include "shell/test_bridge/test_bridge.hpp"
#endif

#include <boost/process/environment.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace {

using namespace norvel;

bool has_flag(int argc, char** argv, std::string_view flag) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == flag) return true;
  }
  return false;
}

bool env_on(char const* name) {
  char const* v = std::getenv(name);
  return v && std::string_view(v) == "1";
}

int fail_start(std::string const& text, int code) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // OpenSSL 3 keeps one default provider for the process; asking for it again changes nothing.
  OPENSSL_init_ssl(0, nullptr);

  auto log_guard = logging::init_logging();
  spdlog::info("===== Pelmax Desktop 启动 PID: {} =====", boost::this_process::get_id());
  spdlog::info("日志目录: {}", common::debug_text(logging::app_log_dir().string()));
  spdlog::info("清理完成，开始构建 norvel 桌面外壳应用");

  bool headless = has_flag(argc, argv, "--headless") || env_on("NORVEL_HEADLESS");
  std::unique_ptr<platform::ShellBackend> backend;
  if (headless) backend = std::make_unique<shell::HeadlessBackend>();
  if (!backend) return fail_start("norvel-desktop: this build has no desktop backend; start it with --headless", 1);

  auto app_state = std::make_shared<common::AppState>(common::new_app_state());

  auto context = context::build_on_context_thread(
      [] { return context::generated_context(std::make_unique<context::EmbeddedPages>(context::embedded_pages_table)); });
  if (!context) {
    auto const& why = context.error().message;
    if (why == "unable to create thread with 8MiB stack") return fail_start(why, 101);
    return fail_start(fmt::format("norvel shell: the generated application context failed during creation: {}", why),
                      101);
  }

  runtime::Runtime rt;
  int exit_code = 0;
  {
    shell::App app(std::move(*context), std::move(backend), rt);
    bool managed = app.manage(app_state) && app.manage(std::make_shared<shell::PendingRunFlowState>()) &&
                   app.manage(std::make_shared<shell::PendingInstallTemplateState>());
    if (!managed) shell::fatal_exit("norvel shell: a managed state type was registered twice");

    auto services = shell::default_setup_services();
    services.purge_old_traces = tools::purge_old_traces;
    app.set_setup_hook([services](shell::AppHandle const& handle) { return shell::app_setup(handle, services); });
    app.set_invoke_handler(shell::invoke_handler(std::make_shared<shell::Dispatcher>(shell::command_table())));
    app.set_window_event_hook(shell::log_window_event);

#ifdef NORVEL_TEST_BRIDGE
    std::unique_ptr<shell::TestBridge> bridge;
    if (has_flag(argc, argv, "--test-bridge")) {
      auto started = shell::TestBridge::start(app.handle());
      if (!started) return fail_start(started.error().message, 1);
      bridge = std::move(*started);
      std::printf("[TestBridge] listening on %s/\n", bridge->origin().c_str());
      std::fflush(stdout);
    }
#endif

    auto ran = app.run();
#ifdef NORVEL_TEST_BRIDGE
    if (bridge) bridge->stop();
#endif
    if (!ran) {
      rt.shutdown();
      return fail_start(fmt::format("norvel shell: error while building the application: {}", ran.error().message), 101);
    }
    exit_code = *ran;
  }
  rt.shutdown();
  return exit_code;
}
