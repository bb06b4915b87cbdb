// The developer-tools guard's view of a WebKitGTK web view: key presses, context menu, inspector.
#pragma once

#include "shell/devtools_guard.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace norvel::shell::gtk {

class GuardedView final : public GuardableWebView {
 public:
  GuardedView(std::string label, WebKitWebView* view);
  ~GuardedView() override;

  std::string label() const override { return label_; }
  // WebKitGTK has no accelerator keys of its own beyond the inspector's, which the key handler
  // swallows; there is nothing to switch off.
  bool offers_browser_accelerator_switch() const override { return false; }
  Result<void> set_browser_accelerator_keys_enabled(bool) override;
  Result<void> on_context_menu(std::function<void(GuardContextMenu&)> handler) override;
  Result<void> on_key(std::function<void(GuardableWebView&, GuardKeyEvent&)> handler) override;
  Result<bool> devtools_open() const override;
  void open_devtools() override;
  void close_devtools() override;

  // The web view is going away: no handler runs after this.
  void detach();

  // Letters as their upper-case ASCII codes, F12 as 0x7B, anything else outside that range.
  static std::uint32_t virtual_key_of(guint keyval);

 private:
  static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer self);
  static gboolean on_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer self);
  static void on_inspector_closed(WebKitWebInspector*, gpointer self);

  std::string label_;
  WebKitWebView* view_;
  std::function<void(GuardContextMenu&)> menu_handler_;
  std::function<void(GuardableWebView&, GuardKeyEvent&)> key_handler_;
  gulong key_signal_ = 0;
  gulong menu_signal_ = 0;
  gulong closed_signal_ = 0;
  bool inspector_open_ = false;
};

}  // namespace norvel::shell::gtk
