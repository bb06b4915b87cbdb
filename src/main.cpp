// The program's entry point: log, context, application, set-up hook, main loop.
#include "app/command_table.hpp"
#include "app/wiring.hpp"
#include "builtin_tools/trace.hpp"
#include "common/debug_notation.hpp"
#include "nats_client/call_ending.hpp"
#include "common/state.hpp"
#include "context/context.hpp"
#include "deep_link/pending.hpp"
#include "common/config.hpp"
#include "common/fs_utils.hpp"
#include "platform/known_folders.hpp"
#include "platform/private_defaults.hpp"
#include "platform/private_memory.hpp"
#include "platform/process_info.hpp"
#include "platform/program_launch.hpp"
#include "platform/termination_signals.hpp"
#include "runtime/end_watchdog.hpp"
#include "runtime/runtime.hpp"
#include "runtime_manager/python_probe.hpp"
#include "shell/app.hpp"
#include "shell/build_identity.hpp"
#include "shell/clipboard_image.hpp"
#include "shell/deep_link_hook.hpp"
#include "shell/devtools_guard.hpp"
#include "shell/dispatcher.hpp"
#include "shell/drag_drop.hpp"
#include "shell/gtk/desktop_entry.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/headless/headless_backend.hpp"
#include "shell/logging/logging.hpp"
#include "shell/setup.hpp"
#include "shell/single_instance.hpp"
#include "updater/package_install.hpp"
#include "updater/start_watch.hpp"
#ifdef NORVEL_TEST_BRIDGE
#include "shell/test_bridge/test_bridge.hpp"
#endif

#include <boost/process/environment.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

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

// The version this build carries, read before the context is built.
std::string embedded_version() {
  auto config = nlohmann::json::parse(context::embedded_context_sources().app_config_json, nullptr, false);
  if (!config.is_object() || !config.contains("version") || !config["version"].is_string()) return {};
  return config["version"].get<std::string>();
}

// The arguments a restart passes on: the program's own ones without the links the process was
// started with, which have been routed once already.
std::vector<std::string> restart_arguments(std::vector<std::string> const& args) {
  auto const links = shell::deep_link_arguments(args);
  std::vector<std::string> kept;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (std::find(links.begin(), links.end(), args[i]) == links.end()) kept.push_back(args[i]);
  }
  return kept;
}

// The program's own state from earlier versions followed the umask; it becomes the user's alone.
void make_state_private(runtime::Runtime& rt, std::string const& identifier) {
  std::vector<std::filesystem::path> roots;
  if (auto dir = common::config_dir()) roots.push_back(*dir);
  if (auto roaming = platform::roaming_app_data_dir()) roots.push_back(*roaming / identifier);
  if (auto data = platform::local_app_data_dir()) {
    roots.push_back(*data / identifier);
    // The client's data folder holds the sandbox's profiles and scratch folders, whose names say
    // which flows ran: it is made here, the user's alone, before anything is put in it.
    auto const own = *data / "norvel_desktop_cn";
    if (auto made = common::create_private_dirs(own); !made)
      spdlog::warn("[Main] cannot make {} private: {}", own.string(), made.error().message);
    roots.push_back(own);
  }
  roots.push_back(logging::app_log_dir().parent_path());
  rt.blocking().post("make_state_private", runtime::detail::UniqueJob([roots = std::move(roots)] {
    std::size_t changed = 0;
    for (auto const& root : roots) {
      changed += common::make_tree_private(root);
      // What helper programs (the web views' processes, desktop tools) add later stays private too.
      std::error_code ec;
      if (!std::filesystem::is_directory(root, ec)) continue;
      if (auto kept = platform::keep_new_entries_private(root); !kept)
        spdlog::warn("[Main] new files under {} may be readable by others: {}", root.string(), kept.error().message);
    }
    if (changed > 0) spdlog::info("[Main] 已收紧 {} 个旧文件和目录的权限（仅本用户可读写）", changed);
  }));
}

}  // namespace

int main(int argc, char** argv) {
  // Before any secret is read: what the sessions run, the user's own processes, cannot trace
  // this process or read its memory.
  auto const kept_private = platform::keep_memory_private();
  // OpenSSL 3 keeps one default provider for the process; asking for it again changes nothing.
  OPENSSL_init_ssl(0, nullptr);

  auto log_guard = logging::init_logging();
  spdlog::info("===== Pelmax Desktop 启动 PID: {} =====", boost::this_process::get_id());
  spdlog::info("日志目录: {}", common::debug_text(logging::app_log_dir().string()));
  spdlog::info("清理完成，开始构建 norvel 桌面外壳应用");
  if (!kept_private) spdlog::warn("[Main] this process's memory cannot be kept private: {}", kept_private.error().message);

  std::vector<std::string> args(argv, argv + argc);
  // Started by an update's restart: this is the kept version watching the new one's first start.
  if (args.size() >= 3 && args[1] == updater::update_watch_flag) {
    return updater::watch_update_start(args[2], std::vector<std::string>(args.begin() + 3, args.end()));
  }
  // Read before anything can replace the executable: after an install the restart starts the
  // program again from this path.
  auto own_path = platform::current_exe_path();
  if (!own_path) {
    spdlog::warn("[Main] the program's own path is unknown, so it cannot restart: {}", own_path.error().message);
  }
  // The first start of an installed version is watched, also when the watch that the install's
  // restart began died before it: then this start hands itself to a new watch of the kept version.
  if (own_path) {
    std::vector<std::string> const rest(args.begin() + 1, args.end());
    if (auto handover = updater::unwatched_first_start(*own_path, rest, embedded_version())) {
      platform::ProgramLaunch watch;
      watch.argv = std::move(*handover);
      auto started = platform::launch_program(watch);
      if (started) return 0;
      spdlog::error("[Updater] the kept version's watch cannot be started: {}", started.error().message);
    }
  }

  // A later launch hands its command line to the running instance before anything is shown.
  std::error_code cwd_error;
  auto cwd = std::filesystem::current_path(cwd_error).string();
  platform::SingleInstanceOptions instance_options;
  instance_options.app_id = std::string(shell::build::expected_identifier);
  auto claim = shell::SingleInstance::claim(instance_options, args, cwd);
  if (!claim) {
    spdlog::error("[SingleInstance] cannot tell whether another instance runs: {}", claim.error().message);
    return fail_start(fmt::format("norvel-desktop: cannot tell whether another instance runs: {}", claim.error().message),
                      1);
  }
  if (!claim->guard) {
    spdlog::info("[SingleInstance] 已交给正在运行的实例，本进程退出");
    return 0;
  }
  auto instance = std::move(claim->guard);
  // An update that a crash cut short is finished or undone before anything reads the program
  // folder; only the instance that holds the guard may touch it.
  if (own_path) {
    if (auto recovered = updater::recover_interrupted_update(updater::update_places(own_path->parent_path()));
        !recovered)
      spdlog::error("[Updater] the interrupted update of the program folder cannot be recovered: {}",
                    recovered.error().message);
  }
  // The runtime gate cannot show main before it knows whether a usable Python is there, and a
  // Python can take a second or more to answer: asking now lets that run beside building the
  // windows and loading main's page.
  runtimes::EarlyPythonProbe python_probe;

  bool headless = has_flag(argc, argv, "--headless") || env_on("NORVEL_HEADLESS");
  std::unique_ptr<platform::ShellBackend> backend;
  if (headless) {
    backend = std::make_unique<shell::HeadlessBackend>();
  } else {
    shell::GtkBackend::Options options;
    options.tray_id = std::string(shell::build::expected_identifier);
    if (auto data = platform::local_app_data_dir())
      options.data_dir = *data / std::string(shell::build::expected_identifier) / "webview";
    auto gtk = shell::GtkBackend::create(options);
    if (!gtk) return fail_start(fmt::format("norvel-desktop: {}; start it with --headless to run without a desktop",
                                            gtk.error().message),
                                1);
    (*gtk)->set_webview_ready_hook(
        [](Result<std::shared_ptr<shell::GuardableWebView>> view) { shell::guard_webview(std::move(view)); });
    backend = std::move(*gtk);
  }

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
  // Armed from the moment the end is asked for, so a loop that never gets back to its end (a
  // stuck main-thread task) cannot keep the process: longer than the end's own bounded steps
  // together (2 s + 2 s + 0.5 s + the runtime's 5 s).
  std::mutex end_watchdog_mu;
  std::optional<runtime::EndWatchdog> end_watchdog;
  auto arm_end_watchdog = [&](int code) {
    std::lock_guard lock(end_watchdog_mu);
    if (!end_watchdog) end_watchdog.emplace(rt, std::chrono::seconds(10), code);
  };
  {
    shell::App app(std::move(*context), std::move(backend), rt);
    app.set_end_requested_hook([&arm_end_watchdog](int code) {
      spdlog::info("[Main] 程序结束已请求（退出码 {}）", code);
      arm_end_watchdog(code);
      // A tool call still running now answers that the program is ending while the link is up.
      cloud::end_tool_calls();
    });
    make_state_private(rt, app.handle().context().config.identifier);
    // The session's end, `systemctl stop` and Ctrl+C end the program as the tray's quit does.
    // Once the loop has ended the orderly end is under way, and a repeated signal changes nothing.
    auto ending = std::make_shared<std::atomic<bool>>(false);
    auto signals = platform::TerminationSignals::watch([handle = app.handle(), ending](std::string_view name) {
      if (ending->exchange(true)) return;
      spdlog::info("[Main] 收到 {}，按托盘退出的方式结束程序", name);
      handle.exit(0);
    });
    if (!signals) spdlog::warn("[Main] termination signals cannot be watched: {}", signals.error().message);
    bool managed = app.manage(app_state) && app.manage(std::make_shared<deeplink::PendingRunFlowState>()) &&
                   app.manage(std::make_shared<deeplink::PendingInstallTemplateState>());
    if (!managed) shell::fatal_exit("norvel shell: a managed state type was registered twice");

    app::install_services(app.handle(), rt);

    app::UpdaterWiring updater_wiring;
    if (own_path) updater_wiring.restart.executable = *own_path;
    updater_wiring.restart.args = restart_arguments(args);
    // A new instance claims the instance for itself, so this one lets go first.
    updater_wiring.restart.before_start = [guard = instance.get()] { guard->stop(); };
#ifdef NORVEL_TEST_BRIDGE
    // Test runs point the updater at a loopback server instead of the build's one.
    if (char const* endpoint = std::getenv("NORVEL_UPDATER_ENDPOINT"); endpoint && *endpoint)
      updater_wiring.endpoint = std::string(endpoint);
#endif
    app::install_updater(app.handle(), std::move(updater_wiring));

    shell::DeepLinkRouter router = app::deep_link_router();
    auto services = app::setup_services(shell::default_setup_services());
    services.purge_old_traces = tools::purge_old_traces;
    services.cleanup_expired_clipboard_images = shell::cleanup_expired_clipboard_images_task;
    if (!headless) {
      auto const& config = app.handle().context().config;
      shell::SchemeHandler handler{std::string(shell::build::deep_link_scheme), config.identifier + ".desktop",
                                   config.product_name, {}};
      if (auto exe = shell::current_executable()) handler.executable = *exe;
      services.deep_link = shell::make_deep_link_facility(
          args, router, [handler] { return shell::register_scheme_handler(handler); },
          [handler] { return shell::scheme_handler_registered(handler); });
    }
    if (!headless) {
      auto const& config = app.handle().context().config;
      shell::LauncherEntry launcher{config.identifier + ".launcher.desktop", config.product_name, {},
                                    shell::GtkBackend::Options{}.wm_class, app.handle().context().default_window_icon, {}};
      // Launchers and docks show the program at 128 px and more, from the icon file of the pages.
      if (auto ico = app.handle().serve_page("/ico.ico"); ico && ico->key == "/ico.ico")
        launcher.large_icons = shell::png_icons_of_ico(ico->body, 128);
      if (auto exe = shell::current_executable()) launcher.executable = *exe;
      services.install_launcher = [launcher](shell::AppHandle const& handle) {
        handle.runtime().blocking().post("install_launcher", runtime::detail::UniqueJob([launcher] {
          auto installed = shell::install_launcher(launcher);
          if (installed) spdlog::info("[Main] 启动器入口: {}", installed->string());
          else spdlog::warn("[Main] 启动器入口写入失败: {}", installed.error().message);
        }));
      };
    }
    // A later launch is handled only once the runtime gate has decided: before that, main may not
    // be meant to show yet and the tray and the link listeners may not exist.
    services.after_start_up = [&instance, router](shell::AppHandle const& handle) { instance->serve(handle, router); };
    app.set_setup_hook([services](shell::AppHandle const& handle) { return shell::app_setup(handle, services); });
    app.set_invoke_handler(shell::invoke_handler(std::make_shared<shell::Dispatcher>(app::command_table())));
    app.set_window_event_hook([](shell::Window const& window, platform::WindowEvent& event) {
      shell::log_window_event(window, event);
      shell::forward_drag_drop(window, event);
    });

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
    arm_end_watchdog(ran ? *ran : 101);
    ending->store(true);
    instance->stop();
#ifdef NORVEL_TEST_BRIDGE
    if (bridge) bridge->stop();
#endif
    // Together well inside the 5 s a session manager waits before it kills the process.
    runtimes::end_probes_for_exit();
    app::stop_terminal_sessions(rt, std::chrono::seconds(2));
    app::stop_mcp_servers(rt, std::chrono::seconds(2));
    app::stop_cloud_session(rt, std::chrono::milliseconds(500));
    if (!ran) {
      rt.shutdown();
      return fail_start(fmt::format("norvel shell: error while building the application: {}", ran.error().message), 101);
    }
    exit_code = *ran;
  }
  rt.shutdown();
  spdlog::info("[Main] 程序退出，退出码 {}", exit_code);
  return exit_code;
}
