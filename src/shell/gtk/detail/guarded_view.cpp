/*
 * Adapts one WebKitGTK web view to the toolkit-neutral interface of the developer-tools guard.
 * Signals of the view are wrapped in short-lived key and menu objects and passed to the handlers
 * the guard has set; what a handler decides goes back to the toolkit as the signal's result or as
 * items removed from the menu. Whether the inspector is open is kept in a flag that opening,
 * closing and the inspector's own signal update. The view is borrowed, so detaching must happen
 * while it still exists; afterwards calls that need it fail or do nothing.
 */
#include "shell/gtk/detail/guarded_view.hpp"

#include <fmt/format.h>

namespace norvel::shell::gtk {
namespace {

// Borrows the toolkit's event, so it is valid only during the signal call that made it. A handler
// must not keep it.
class KeyPress final : public GuardKeyEvent {
 public:
  explicit KeyPress(GdkEventKey const& e) : event_(e) {}
  Result<KeyEventKind> kind() const override {
    bool alt = (event_.state & GDK_MOD1_MASK) != 0;
    if (event_.type == GDK_KEY_PRESS) return alt ? KeyEventKind::SystemKeyDown : KeyEventKind::KeyDown;
    return alt ? KeyEventKind::SystemKeyUp : KeyEventKind::KeyUp;
  }
  Result<std::uint32_t> virtual_key() const override { return GuardedView::virtual_key_of(event_.keyval); }
  bool ctrl_held() const override { return (event_.state & GDK_CONTROL_MASK) != 0; }
  bool shift_held() const override { return (event_.state & GDK_SHIFT_MASK) != 0; }
  Result<void> set_handled() override {
    handled = true;
    return ok();
  }
  bool handled = false;

 private:
  GdkEventKey const& event_;
};

// Borrows the menu for the length of one "context-menu" signal.
class ViewMenu final : public GuardContextMenu {
 public:
  explicit ViewMenu(WebKitContextMenu* menu) : menu_(menu) {}
  Result<std::size_t> count() const override { return webkit_context_menu_get_n_items(menu_); }
  Result<std::string> item_name(std::size_t index) const override {
    auto* item = webkit_context_menu_get_item_at_position(menu_, static_cast<guint>(index));
    if (!item) return fail("no context-menu item at {}", index);
    // Items are known by their stock action; the inspector's is the one the guard looks for.
    auto action = webkit_context_menu_item_get_stock_action(item);
    if (action == WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT) return std::string("inspectElement");
    // The number keeps the other items distinct from the inspector's name without naming each
    // action.
    return fmt::format("action-{}", static_cast<int>(action));
  }
  // Later items move down by one, so a caller removing several should walk from the last index to
  // the first or stay at the same index after a removal.
  Result<void> remove(std::size_t index) override {
    auto* item = webkit_context_menu_get_item_at_position(menu_, static_cast<guint>(index));
    if (!item) return fail("no context-menu item at {}", index);
    webkit_context_menu_remove(menu_, item);
    return ok();
  }

 private:
  WebKitContextMenu* menu_;
};

}  // namespace

GuardedView::GuardedView(std::string label, WebKitWebView* view) : label_(std::move(label)), view_(view) {}

GuardedView::~GuardedView() { detach(); }

// Safe to repeat, and the destructor relies on that: the first call clears the view, later ones
// return at once. The handlers carry a raw pointer to this object, so they must be disconnected
// before it goes.
void GuardedView::detach() {
  if (!view_) return;
  for (auto* id : {&key_signal_, &menu_signal_}) {
    if (*id) g_signal_handler_disconnect(view_, std::exchange(*id, 0));
  }
  // This signal was connected on the inspector, not on the view, so it must be disconnected there.
  if (closed_signal_) g_signal_handler_disconnect(webkit_web_view_get_inspector(view_), std::exchange(closed_signal_, 0));
  view_ = nullptr;
}

// For example, 'i' is raised to 'I', eight after 'A', and gives 0x49. Other keys are moved up by
// 0x10000 so they cannot be mistaken for a letter or F12: '{' has keyval 0x7B, the same number as
// F12's code, and becomes 0x1007B.
std::uint32_t GuardedView::virtual_key_of(guint keyval) {
  if (keyval == GDK_KEY_F12) return vk::f12;
  auto upper = gdk_keyval_to_upper(keyval);
  if (upper >= GDK_KEY_A && upper <= GDK_KEY_Z) return static_cast<std::uint32_t>('A' + (upper - GDK_KEY_A));
  return 0x10000u + keyval;
}

Result<void> GuardedView::set_browser_accelerator_keys_enabled(bool) {
  return fail("this web view has no browser accelerator keys");
}

Result<void> GuardedView::on_context_menu(std::function<void(GuardContextMenu&)> handler) {
  if (!view_) return fail("the web view of window `{}` is gone", label_);
  menu_handler_ = std::move(handler);
  // Connected once; setting a handler again replaces the old one instead of adding a second call.
  if (!menu_signal_) menu_signal_ = g_signal_connect(view_, "context-menu", G_CALLBACK(on_menu), this);
  return ok();
}

Result<void> GuardedView::on_key(std::function<void(GuardableWebView&, GuardKeyEvent&)> handler) {
  if (!view_) return fail("the web view of window `{}` is gone", label_);
  key_handler_ = std::move(handler);
  // Connected ahead of the web view's own handler, so a swallowed key never reaches the page
  // or the inspector's shortcut.
  if (!key_signal_) key_signal_ = g_signal_connect(view_, "key-press-event", G_CALLBACK(on_key_press), this);
  return ok();
}

Result<bool> GuardedView::devtools_open() const {
  if (!view_) return fail("the web view of window `{}` is gone", label_);
  return inspector_open_;
}

void GuardedView::open_devtools() {
  if (!view_) return;
  auto* inspector = webkit_web_view_get_inspector(view_);
  // Connected before the first show and kept for later ones, so the flag also falls when the user
  // closes the inspector.
  if (!closed_signal_) closed_signal_ = g_signal_connect(inspector, "closed", G_CALLBACK(on_inspector_closed), this);
  webkit_web_inspector_show(inspector);
  inspector_open_ = true;
}

void GuardedView::close_devtools() {
  if (!view_) return;
  webkit_web_inspector_close(webkit_web_view_get_inspector(view_));
  inspector_open_ = false;
}

gboolean GuardedView::on_key_press(GtkWidget*, GdkEventKey* event, gpointer self) {
  auto* me = static_cast<GuardedView*>(self);
  if (!me->key_handler_) return FALSE;
  KeyPress press(*event);
  me->key_handler_(*me, press);
  // TRUE ends the signal here; FALSE lets the key go on to the web view.
  return press.handled ? TRUE : FALSE;
}

gboolean GuardedView::on_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                              gpointer self) {
  auto* me = static_cast<GuardedView*>(self);
  if (me->menu_handler_) {
    ViewMenu items(menu);
    me->menu_handler_(items);
  }
  return FALSE;  // the menu still opens, without what the handler removed
}

void GuardedView::on_inspector_closed(WebKitWebInspector*, gpointer self) {
  static_cast<GuardedView*>(self)->inspector_open_ = false;
}

}  // namespace norvel::shell::gtk
