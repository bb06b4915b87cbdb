// The tray icon as an AppIndicator with a GTK menu; its items report to the host by identifier.
#pragma once

#include "shell/gtk/detail/backend_impl.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <string>
#include <vector>

namespace norvel::shell::gtk {

// An indicator cannot report clicks on the icon itself; the host's tray handlers stay reachable
// through its menu and, for tests, through the host's tray model.
class Tray {
 public:
  Tray(GtkBackend::Impl& backend, platform::TraySpec const& spec);
  ~Tray();
  Tray(Tray const&) = delete;
  Tray& operator=(Tray const&) = delete;

  Result<void> build();
  Result<void> set_menu(std::vector<platform::MenuItemSpec> const& items);
  std::vector<std::string> labels() const;

 private:
  static void on_activate(GtkMenuItem* item, gpointer self);
  GtkWidget* make_menu(std::vector<platform::MenuItemSpec> const& items);

  GtkBackend::Impl& backend_;
  platform::TraySpec spec_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::filesystem::path icon_dir_;
};

// Whether GTK could make this menu: every item needs an identifier and UTF-8 text.
Result<void> check_menu_items(std::vector<platform::MenuItemSpec> const& items);

}  // namespace norvel::shell::gtk
