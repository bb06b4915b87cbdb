/*
 * Checks menus and puts them on the tray icon, making its backend calls in jobs on the UI thread.
 * A Menu holds plain items, not a native object, so they are turned into platform specs again at
 * each use. The icon handle refers to the application weakly, while the handlers live in the
 * application core.
 */
#include "shell/tray.hpp"

#include "common/i18n.hpp"
#include "shell/detail/app_core.hpp"

namespace norvel::shell {
namespace {

std::vector<platform::MenuItemSpec> specs(std::vector<MenuItem> const& items) {
  std::vector<platform::MenuItemSpec> out;
  for (auto const& i : items) out.push_back({i.id, i.text, i.enabled, i.accelerator});
  return out;
}

}  // namespace

// The items are checked before a Menu is built from them, so a failed check yields only the error.
Result<Menu> Menu::create(AppHandle const& app, std::vector<MenuItem> items) {
  auto checked = app.run_on_ui([&]() -> Result<void> { return app.core().backend->validate_menu(specs(items)); });
  if (!checked) return checked.error();
  return Menu(std::move(items));
}

Result<void> TrayIcon::set_menu(Menu const& menu) const {
  auto app = app_.lock();
  if (!app) return fail("the application has ended");
  return app->run_on_ui([&]() -> Result<void> { return app->core().backend->set_tray_menu(specs(menu.items())); });
}

Result<TrayIcon> build_tray(AppHandle const& app, TrayOptions options) {
  auto built = app.run_on_ui([&]() -> Result<void> {
    platform::TraySpec spec{options.icon, specs(options.menu.items()), options.menu_on_left_click,
                            options.tooltip, options.title};
    auto created = app.core().backend->create_tray(spec);
    if (!created) return created;
    // Handlers are stored only once the backend has made the icon; a failed creation leaves the
    // earlier ones in place.
    app.core().tray.on_menu = std::move(options.on_menu);
    app.core().tray.on_icon = std::move(options.on_icon);
    return ok();
  });
  if (!built) return built.error();
  return TrayIcon(app);
}

Result<Menu> build_tray_menu(AppHandle const& app, std::string_view locale) {
  std::vector<MenuItem> items;
  for (std::string_view id : {"open_main", "quit"}) {
    // The id is both the item's identity and the key of its label.
    items.push_back(MenuItem{std::string(id), common::tray_label(id, locale), true, std::nullopt});
  }
  return Menu::create(app, std::move(items));
}

}  // namespace norvel::shell
