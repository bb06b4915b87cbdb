/*
 * Puts the tray icon on the desktop through an app indicator and hands menu choices to the
 * backend's host. The constructor only keeps the spec; build() must succeed before set_menu() can
 * work, since it makes the indicator. An icon travels as a PNG in a folder that the object removes
 * when it goes, a menu as GTK items that carry their identifiers. A choice comes back through
 * on_activate(), which reads the identifier off the item.
 */
#include "shell/gtk/detail/tray.hpp"

#include "platform/known_folders.hpp"

#include <fmt/format.h>

#include <random>

namespace norvel::shell::gtk {
namespace fs = std::filesystem;

namespace {

// Indicator ids become parts of bus object paths: letters, digits and "_" only.
std::string indicator_id(std::string_view id) {
  // Each byte is judged alone, so "org.app-1" becomes "org_app_1" and a two-byte UTF-8 letter
  // becomes two underscores. An empty id falls back to "tray".
  std::string out;
  for (char c : id) out.push_back(g_ascii_isalnum(c) ? c : '_');
  return out.empty() ? std::string("tray") : out;
}

// The indicator takes icons by file, so the image is written to a private folder of this run.
Result<fs::path> write_icon(platform::RgbaImage const& icon, fs::path const& dir, std::string const& name) {
  // Four bytes per pixel with no row padding: a 16 by 16 image must hold exactly 1024 bytes. The
  // product is taken in size_t so that it does not wrap at 32 bits.
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t(icon.width) * icon.height * 4) {
    return fail("the tray icon image is empty or malformed");
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("cannot create the tray icon folder: {}", os_error(ec).message);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  // The pixbuf borrows the pixels instead of copying them, so the icon must outlive it; both end
  // their use within this call.
  auto* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                          static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr,
                                          nullptr);
  auto owned = GObjectPtr<GdkPixbuf>::adopt(pixbuf);
  auto file = dir / (name + ".png");
  GError* error = nullptr;
  if (!gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr)) {
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail("cannot write the tray icon: {}", why);
  }
  return file;
}

}  // namespace

Result<void> check_menu_items(std::vector<platform::MenuItemSpec> const& items) {
  for (auto const& item : items) {
    if (item.id.empty()) return fail("a menu item needs an identifier");
    // The length is passed explicitly, so a NUL byte inside the text is refused too, which would
    // otherwise cut the label short.
    if (!g_utf8_validate(item.text.data(), static_cast<gssize>(item.text.size()), nullptr)) {
      return fail("the text of menu item `{}` is not UTF-8", item.id);
    }
  }
  return ok();
}

Tray::Tray(GtkBackend::Impl& backend, platform::TraySpec const& spec) : backend_(backend), spec_(spec) {}

// Also runs after a build() that stopped halfway, hence a test for each part. The icon's folder
// goes last, once the indicator that names the file has been released.
Tray::~Tray() {
  if (indicator_) {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }
  if (menu_) g_object_unref(menu_);
  std::error_code ec;
  if (!icon_dir_.empty()) fs::remove_all(icon_dir_, ec);
}

Result<void> Tray::build() {
  // Checked before anything is created, so a bad menu leaves no folder behind.
  if (auto checked = check_menu_items(spec_.menu); !checked) return checked;
  auto id = indicator_id(backend_.options.tray_id);
  std::random_device rd;
  auto base = platform::temp_dir();
  // The random number is padded to eight hex digits, 48879 giving "0000beef". The member is set
  // before the icon is written, so the destructor clears the folder even when writing fails.
  icon_dir_ = base / fmt::format("{}-tray-{:08x}", id, rd());
  auto icon = write_icon(spec_.icon, icon_dir_, id);
  if (!icon) return icon.error();
  // The icon is named by its absolute path: with an icon theme path instead, the indicator's
  // fallback to a plain status icon (used where no tray host runs) reads past the theme's list.
  indicator_ = app_indicator_new(id.c_str(), icon->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator_) return fail("the tray indicator cannot be created");
  app_indicator_set_icon_full(indicator_, icon->c_str(), spec_.tooltip ? spec_.tooltip->c_str() : "");
  if (spec_.title) app_indicator_set_title(indicator_, spec_.title->c_str());
  if (auto set = set_menu(spec_.menu); !set) return set;
  // Shown last, when the icon and the menu are both in place.
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return ok();
}

// The menu is returned with a floating reference, which the caller has to sink. Each item owns a
// copy of its identifier, freed with the item, so the specs may go away afterwards.
GtkWidget* Tray::make_menu(std::vector<platform::MenuItemSpec> const& items) {
  auto* menu = gtk_menu_new();
  for (auto const& spec : items) {
    auto* item = gtk_menu_item_new_with_label(spec.text.c_str());
    gtk_widget_set_sensitive(item, spec.enabled ? TRUE : FALSE);
    g_object_set_data_full(G_OBJECT(item), "norvel-item-id", g_strdup(spec.id.c_str()), g_free);
    g_signal_connect(item, "activate", G_CALLBACK(on_activate), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  return menu;
}

Result<void> Tray::set_menu(std::vector<platform::MenuItemSpec> const& items) {
  // A refused list leaves the present menu untouched.
  if (auto checked = check_menu_items(items); !checked) return checked;
  if (!indicator_) return fail("no tray icon");
  auto* menu = make_menu(items);
  g_object_ref_sink(menu);
  // The indicator gets the new menu before the old one is destroyed, so it is not left pointing at
  // a dead widget.
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  if (menu_) {
    g_signal_handlers_disconnect_by_data(menu_, this);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  menu_ = menu;
  return ok();
}

std::vector<std::string> Tray::labels() const {
  std::vector<std::string> out;
  if (!menu_) return out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
  for (GList* c = children; c; c = c->next) {
    if (GTK_IS_MENU_ITEM(c->data)) out.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(c->data)));
  }
  // Only the list belongs to the caller; the children stay with the menu.
  g_list_free(children);
  return out;
}

void Tray::on_activate(GtkMenuItem* item, gpointer self) {
  auto* me = static_cast<Tray*>(self);
  auto const* id = static_cast<char const*>(g_object_get_data(G_OBJECT(item), "norvel-item-id"));
  // Once the backend has let go of its host, a choice is dropped.
  if (id && me->backend_.host) me->backend_.host->on_tray_menu(id);
}

}  // namespace norvel::shell::gtk
