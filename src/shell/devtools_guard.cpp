/*
 * Gives a web view a context-menu filter and a key handler with an unlock sequence of its own. A
 * key-down goes from the toolkit's event to that sequence, whose verdict decides whether the key
 * is left alone, marked as handled, or marked as handled and followed by opening or closing the
 * developer tools. The callbacks have no result to return, so their failures end as warnings in
 * the log.
 */
#include "shell/devtools_guard.hpp"

#include <spdlog/spdlog.h>

namespace norvel::shell {
namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool blocked_key(std::uint32_t key, bool ctrl, bool shift) {
  return key == vk::f12 || (ctrl && shift && (key == vk::c || key == vk::i || key == vk::j));
}

void toggle_devtools(GuardableWebView& view) {
  // A failed query counts as closed, so the tools are then opened.
  auto open = view.devtools_open();
  if (open && *open) view.close_devtools();
  else view.open_devtools();
}

void on_accelerator_key(UnlockSequence& sequence, GuardableWebView& view, GuardKeyEvent& event) {
  auto kind = event.kind();
  if (!kind) {
    spdlog::warn("[DevToolsGuard] 处理加速键失败: {}", kind.error().message);
    return;
  }
  // Key releases must stay out of the sequence: with K, D, R, the release of D would arrive while
  // R is expected and reset the progress.
  if (*kind != KeyEventKind::KeyDown) return;
  auto key = event.virtual_key();
  if (!key) {
    spdlog::warn("[DevToolsGuard] 处理加速键失败: {}", key.error().message);
    return;
  }
  switch (sequence.on_key_down(*key, event.ctrl_held(), event.shift_held())) {
    case UnlockSequence::Verdict::PassThrough: return;
    case UnlockSequence::Verdict::Blocked:
      (void)event.set_handled();
      spdlog::trace("[DevToolsGuard] 拦截 DevTools 加速键 vk=0x{:02X}", *key);
      return;
    case UnlockSequence::Verdict::Swallow: (void)event.set_handled(); return;
    case UnlockSequence::Verdict::Toggle:
      (void)event.set_handled();
      spdlog::info("[DevToolsGuard] DevTools 口令命中，切换开发者工具 (window={})", view.label());
      toggle_devtools(view);
      return;
  }
}

}  // namespace

UnlockSequence::UnlockSequence(DevToolsGuardSettings settings, runtime::Clock& clock)
    : settings_(settings), clock_(clock), last_(clock.steady_now()) {}

UnlockSequence::Verdict UnlockSequence::on_key_down(std::uint32_t key, bool ctrl, bool shift) {
  // Tested before the sequence, so a developer-tools key is blocked at any position and also
  // discards the progress made so far.
  if (blocked_key(key, ctrl, shift)) {
    position_ = 0;
    return Verdict::Blocked;
  }
  if (!ctrl) {
    position_ = 0;
    return Verdict::PassThrough;
  }
  auto now = clock_.steady_now();
  // A clock reading that is not past last_ counts as no gap, so the difference is never negative.
  auto since = now > last_ ? std::chrono::duration_cast<std::chrono::milliseconds>(now - last_)
                           : std::chrono::milliseconds(0);
  // A gap of exactly key_gap still counts. With the default, a key 2001 ms after the last accepted
  // one is judged as a first key, so a late D passes through.
  if (since > settings_.key_gap) position_ = 0;
  if (key == settings_.unlock_sequence[position_]) {
    last_ = now;
    if (position_ == settings_.unlock_sequence.size() - 1) {
      position_ = 0;
      return Verdict::Toggle;
    }
    ++position_;
    return Verdict::Swallow;
  }
  // A repeated first key starts over at position 1 instead of cancelling: Ctrl with K, K, D, R
  // goes through positions 1, 1, 2 and then toggles.
  if (key == settings_.unlock_sequence[0]) {
    position_ = 1;
    last_ = now;
    return Verdict::Swallow;
  }
  position_ = 0;
  return Verdict::PassThrough;
}

void filter_context_menu(GuardContextMenu& menu) {
  auto count = menu.count();
  if (!count) {
    spdlog::warn("[DevToolsGuard] 过滤右键菜单失败: {}", count.error().message);
    return;
  }
  // Runs from the last item to the first, because a removal shifts only the items after it, and
  // those have been looked at already.
  for (std::size_t i = *count; i-- > 0;) {
    auto name = menu.item_name(i);
    if (!name) {
      spdlog::warn("[DevToolsGuard] 过滤右键菜单失败: {}", name.error().message);
      return;
    }
    if (!equals_ignoring_ascii_case(*name, "inspectelement")) continue;
    if (auto removed = menu.remove(i); !removed) {
      spdlog::warn("[DevToolsGuard] 过滤右键菜单失败: {}", removed.error().message);
      return;
    }
  }
}

Result<void> register_accelerator_hook(GuardableWebView& view, DevToolsGuardSettings const& settings,
                                       runtime::Clock& clock) {
  if (view.offers_browser_accelerator_switch()) {
    if (auto off = view.set_browser_accelerator_keys_enabled(false); !off) return off;
  }
  if (auto menu = view.on_context_menu(filter_context_menu); !menu) return menu;
  // The state belongs to this web view's handler alone, so it needs no lock.
  auto sequence = std::make_shared<UnlockSequence>(settings, clock);
  // The handler shares ownership of the sequence, which holds the clock by reference, so the clock
  // must outlive the handler.
  auto keys = view.on_key([sequence](GuardableWebView& v, GuardKeyEvent& e) { on_accelerator_key(*sequence, v, e); });
  if (!keys) return keys;
  spdlog::info("[DevToolsGuard] AcceleratorKeyPressed 钩子已注册");
  return ok();
}

void guard_webview(Result<std::shared_ptr<GuardableWebView>> view, DevToolsGuardSettings const& settings,
                   runtime::Clock& clock) {
  if (!view) {
    spdlog::warn("[DevToolsGuard] with_webview 获取底层句柄失败: {}", view.error().message);
    return;
  }
  auto& v = **view;
  if (auto configured = register_accelerator_hook(v, settings, clock); !configured) {
    spdlog::warn("[DevToolsGuard] 窗口 '{}' 配置 WebView2 失败: {}", v.label(), configured.error().message);
    return;
  }
  spdlog::info("[DevToolsGuard] 窗口 '{}' 已配置 F12/右键检查/DevTools 口令钩子", v.label());
}

}  // namespace norvel::shell
