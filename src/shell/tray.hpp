// The tray: menus of identified items and the one tray icon with its menu and click handlers.
#pragma once

#include "shell/app_handle.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::shell {

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;
};

class Menu {
 public:
  // Fails with the toolkit's error when the items cannot be made into a menu.
  static Result<Menu> create(AppHandle const& app, std::vector<MenuItem> items);
  std::vector<MenuItem> const& items() const { return items_; }

 private:
  explicit Menu(std::vector<MenuItem> items) : items_(std::move(items)) {}
  std::vector<MenuItem> items_;
};

struct TrayOptions {
  platform::RgbaImage icon;
  Menu menu;
  bool menu_on_left_click = true;
  std::optional<std::string> tooltip;
  std::optional<std::string> title;
  std::function<void(AppHandle const&, std::string_view item_id)> on_menu;
  std::function<void(AppHandle const&, platform::TrayIconEvent const&)> on_icon;
};

// Refers to its application weakly, so the application may keep its tray in its own state.
class TrayIcon {
 public:
  explicit TrayIcon(AppHandle const& app) : app_(app.weak()) {}
  // Replaces the whole menu; the old one is dropped.
  Result<void> set_menu(Menu const& menu) const;

 private:
  WeakAppHandle app_;
};

Result<TrayIcon> build_tray(AppHandle const& app, TrayOptions options);

// The two-item tray menu ("open_main", "quit") with labels for the locale.
Result<Menu> build_tray_menu(AppHandle const& app, std::string_view locale);

}  // namespace norvel::shell
