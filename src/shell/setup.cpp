#include "shell/setup.hpp"

#include "common/config.hpp"
#include "common/debug_notation.hpp"
#include "common/i18n.hpp"
#include "nats/log_mask.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "shell/build_identity.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace norvel::shell {
namespace {

template <class T>
class SetOnce {
 public:
  bool set(T value) {
    std::lock_guard lock(mu_);
    if (value_) return false;
    value_.emplace(std::move(value));
    return true;
  }
  std::optional<T> get() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;
};

SetOnce<AppHandle>& app_slot() {
  static SetOnce<AppHandle> slot;
  return slot;
}

struct TraySlot {
  SetOnce<TrayIcon> tray;
  // Read and written on the main thread only. Until the runtime gate has decided, main must not
  // be shown, so a request to bring it forward waits for that.
  bool started_up = false;
  bool forward_pending = false;
};

// The slot is made when the hook runs; every later reader finds it under management.
std::shared_ptr<TraySlot> tray_slot(AppHandle const& app) {
  if (auto slot = app.state<TraySlot>()) return slot;
  app.manage(std::make_shared<TraySlot>());
  return app.state<TraySlot>();
}

std::optional<std::string> masked_address(std::optional<std::string> const& address) {
  if (!address) return std::nullopt;
  return nats::mask_secrets(*address);
}

void print_line(std::string const& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::optional<std::string> path_text(std::optional<std::filesystem::path> const& p) {
  if (!p) return std::nullopt;
  return p->string();
}

void register_scheme(AppHandle const& app, DeepLinkFacility const& dl) {
  auto scheme = build::deep_link_scheme;
  if (auto registered = dl.register_scheme(); registered) {
    spdlog::info("[DeepLink] {} 模式 scheme 自愈注册成功（{}://）", build::profile_mode, scheme);
  } else {
    spdlog::warn(
        "[DeepLink] ⚠️ {} 模式 scheme 注册失败：{}\nOAuth 桌面端登录将无法接收回调。可能原因：\n"
        "1) 被杀毒软件拦截写注册表 → 添加当前 exe 到信任\n"
        "2) Windows UAC 限制 → 重试或手动 `reg add HKCU\\Software\\Classes\\{}`\n"
        "3) 同 scheme 被另一版本占用（dev/release 互相覆盖属正常，最后启动者生效）",
        build::profile_mode, registered.error().message, scheme);
  }
  if (auto answer = dl.is_registered()) {
    spdlog::info("[DeepLink] is_registered({}) = {}", common::debug_text(scheme), *answer);
  }
  if (auto links = dl.startup_links(); links && !links->empty()) {
    spdlog::info("[DeepLink] 启动时收到 deep link: {}", dl.describe(*links));
    runtime::spawn(app.runtime(), "route_deep_link_later", dl.route_deep_link_later(app, *links));
  }
}

boost::asio::awaitable<void> not_available_task(std::string line) {
  spdlog::info("{}", line);
  co_return;
}

}  // namespace

std::optional<AppHandle> app_handle_slot() { return app_slot().get(); }
std::optional<TrayIcon> tray_handle_slot(AppHandle const& app) {
  auto slot = app.state<TraySlot>();
  if (!slot) return std::nullopt;
  return slot->tray.get();
}

void fatal_exit(std::string_view text) {
  if (auto logger = spdlog::default_logger()) logger->flush();
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::_Exit(101);
}

SetupServices default_setup_services() {
  SetupServices s;
  s.purge_old_traces = [](std::filesystem::path const&) {
    spdlog::info("[TOOL_TRACE] trace purge not available in this build");
  };
  s.restore_mcp_servers = [] { return not_available_task("[MCP] MCP server manager not available in this build"); };
  s.gate_runtime_setup = [](AppHandle const& app) {
    // Without the runtime manager nothing can be installed, so the main window is shown as the
    // gate does when every runtime is present.
    spdlog::info("[RuntimeInstaller] runtime manager not available in this build; showing the main window");
    if (auto main = app.get_window("main")) (void)main->show();
  };
  s.init_updater = [](AppHandle const&) { spdlog::info("[Updater] updater not available in this build"); };
  s.start_skill_auto_update = [](AppHandle const&) {
    spdlog::info("[Skills] skill updates not available in this build");
  };
  s.install_launcher = [](AppHandle const&) { spdlog::info("[Main] no launcher entry on this desktop"); };
  s.cleanup_expired_clipboard_images = [](AppHandle) {
    return not_available_task("[clipboard_image] clipboard image clean-up not available in this build");
  };
  return s;
}

Result<void> app_setup(AppHandle const& app, SetupServices const& services) {
  // 1. The build must carry the identity it was packaged for.
  auto const& identifier = app.context().config.identifier;
  if (identifier != build::expected_identifier) {
    fatal_exit(fmt::format(
        "[FATAL] norvel desktop shell identifier 与编译期 region/profile 不一致 —— 安装包装配错误，必须重新打包。\n"
        "  actual (binary 烧入)     : {}\n"
        "  expected (region+profile): {}\n"
        "  region={} profile={}",
        identifier, build::expected_identifier, build::region, build::profile));
  }

  // 2. Old tool traces are purged on a thread of their own.
  if (auto dir = common::config_dir()) {
    try {
      std::thread(services.purge_old_traces, *dir / "tool_traces").detach();
    } catch (std::system_error const&) {
      fatal_exit("failed to spawn thread");
    }
  }

  // 3. The configuration banner.
  auto config = common::load_app_config();
  auto dir = common::config_dir();
  std::error_code ec;
  bool exists = dir && std::filesystem::status(*dir, ec).type() != std::filesystem::file_type::not_found && !ec;
  print_line("[Config] === 配置检查 ===");
  print_line(fmt::format("[Config] 配置目录: {}, 存在: {}", common::debug_value(path_text(dir)), exists));
  // Standard output may be a terminal or a service's journal: addresses are masked as in the log.
  print_line(fmt::format("[Config] api_base_url: {}", common::debug_value(masked_address(config.api_base_url))));
  print_line(fmt::format("[Config] nats_url: {}", common::debug_value(masked_address(config.nats_url))));
  print_line("[Config] === 主窗口创建逻辑 ===");

  // 4., 5., 6.
  auto main = app.get_window("main");
  spdlog::debug("[Main] 走本地前端分支, 获取main窗口: {}", main.has_value());
  app_slot().set(app);
  if (main) main->on_window_event(hide_main_on_close);

  // 7., 8. The tray, in the saved language or the start-up one.
  auto locale = common::read_saved_locale().value_or(common::get_initial_locale());
  auto menu = build_tray_menu(app, locale);
  if (!menu) return menu.error();
  auto const& icon = app.context().default_window_icon;
  if (icon.width == 0 || icon.rgba.empty()) fatal_exit("the application has no default window icon");
  auto tray = build_tray(app, TrayOptions{icon, std::move(*menu), false, std::nullopt, std::nullopt,
                                          on_tray_menu_event, on_tray_icon_event});
  if (!tray) return tray.error();
  if (!tray_slot(app)->tray.set(*tray)) spdlog::warn("[i18n] TRAY_HANDLE OnceLock already set (should not happen)");

  if (services.install_launcher) services.install_launcher(app);

  // 9.
  app.listen("locale-changed", [weak = app.weak()](Event const& e) {
    if (auto app = weak.lock()) on_locale_changed(*app, e);
  });

  // 10. - 13. The URL scheme and a link the process was started with. Registering and asking
  // start the desktop's helper programs, which can hang, so they run on the blocking pool; a
  // start-up link is routed after them, as it would be on the main thread. They start once the
  // gate below has decided: the helpers are shell scripts that would otherwise take the processor
  // from the Python probe, and so delay main, on a machine with few cores.
  std::optional<DeepLinkFacility> register_after_gate;
  if (auto const& dl = services.deep_link) {
    app.listen("deep-link://new-url", [weak = app.weak(), handler = dl->on_deep_link_event](Event const& e) {
      if (auto app = weak.lock()) handler(*app, e);
    });
    register_after_gate = *dl;
  } else {
    spdlog::info("[DeepLink] deep-link facility not available in this build; scheme and start-up links skipped");
  }

  // 14.
  runtime::spawn(app.runtime(), "restore_mcp_servers", services.restore_mcp_servers());

  // 15. - 18. The gate detects the runtimes and probes Python, which starts a process, so it
  // runs on the blocking pool while the windows stay live; the later steps follow it on the main
  // thread, in their order, once it has decided.
  // The jobs hold the application weakly: one left in the loop's queue must not keep it alive.
  auto later_steps = [weak = app.weak(), services] {
    auto app = weak.lock();
    if (!app) return;
    auto slot = tray_slot(*app);
    slot->started_up = true;
    if (std::exchange(slot->forward_pending, false)) bring_main_forward(*app);
    services.init_updater(*app);
    services.start_skill_auto_update(*app);
    runtime::spawn(app->runtime(), "cleanup_expired_clipboard_images", services.cleanup_expired_clipboard_images(*app));
    if (services.after_start_up) services.after_start_up(*app);
  };
  app.runtime().blocking().post(
      "gate_runtime_setup",
      runtime::detail::UniqueJob([weak = app.weak(), gate = services.gate_runtime_setup, later_steps,
                                  register_after_gate] {
        auto app = weak.lock();
        if (!app) return;
        try {
          gate(*app);
        } catch (std::exception const& e) {
          // Nothing else would show main, and the process would run on unseen.
          spdlog::warn("[RuntimeInstaller] start-up gate failed: {}; showing the main window", e.what());
          if (auto main = app->get_window("main")) (void)main->show();
        }
        if (register_after_gate) {
          app->runtime().blocking().post("register_deep_link_scheme",
                                         runtime::detail::UniqueJob([weak, dl = *register_after_gate] {
                                           if (auto app = weak.lock()) register_scheme(*app, dl);
                                         }));
        }
        if (!app->post_to_ui(later_steps)) spdlog::warn("[Main] the event loop ended before the start-up finished");
      }));
  return ok();
}

void log_window_event(Window const& window, platform::WindowEvent& event) {
  if (event.kind == platform::WindowEventKind::CloseRequested) {
    print_line(fmt::format("[WindowEvent] {} 收到 CloseRequested", window.label()));
  } else if (event.kind == platform::WindowEventKind::Destroyed) {
    print_line(fmt::format("[WindowEvent] {} 被 Destroyed", window.label()));
  }
}

void hide_main_on_close(Window const& window, platform::WindowEvent& event) {
  if (event.kind != platform::WindowEventKind::CloseRequested) return;
  event.close_prevented = true;
  auto main = window.app().get_window("main");
  if (!main) return;
  // A desktop without a tray host shows no icon to bring a hidden main back from.
  if (window.app().tray_host_present()) {
    (void)main->hide();
  } else {
    spdlog::info("[Main] 桌面没有托盘宿主，关闭主窗口改为最小化");
    (void)main->minimize();
  }
}

void bring_main_forward(AppHandle const& app) {
  if (auto slot = app.state<TraySlot>(); slot && !slot->started_up) {
    slot->forward_pending = true;
    return;
  }
  auto main = app.get_window("main");
  if (!main) return;
  (void)main->show();
  (void)main->unminimize();
  (void)main->set_focus();
}

void on_tray_menu_event(AppHandle const& app, std::string_view item_id) {
  if (item_id == "open_main") bring_main_forward(app);
  else if (item_id == "quit") app.exit(0);
}

void on_tray_icon_event(AppHandle const& app, platform::TrayIconEvent const& event) {
  if (event.kind == platform::TrayIconEvent::Kind::Click && event.button == platform::MouseButton::Left &&
      event.state == platform::ButtonState::Up) {
    bring_main_forward(app);
  }
}

void on_locale_changed(AppHandle const& app, Event const& event) {
  std::string_view locale = event.payload;
  while (!locale.empty() && locale.front() == '"') locale.remove_prefix(1);
  while (!locale.empty() && locale.back() == '"') locale.remove_suffix(1);
  if (!common::is_supported_locale(locale)) {
    spdlog::warn("[i18n] locale-changed received unsupported locale: {}", locale);
    return;
  }
  spdlog::info("[i18n] tray rebuild for locale: {}", locale);
  auto menu = build_tray_menu(app, locale);
  if (!menu) {
    spdlog::warn("[i18n] build_tray_menu failed: {}", menu.error().message);
    return;
  }
  auto tray = tray_handle_slot(app);
  if (!tray) {
    spdlog::warn("[i18n] TRAY_HANDLE not set, skip rebuild");
    return;
  }
  if (auto set = tray->set_menu(*menu); !set) spdlog::warn("[i18n] tray.set_menu failed: {}", set.error().message);
}

}  // namespace norvel::shell
