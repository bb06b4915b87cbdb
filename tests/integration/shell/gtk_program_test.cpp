// The real program on a virtual X display: its main window maps with the page loaded, the page
// talks to the host through the web view's bridge, and the tray's menu, as the desktop sees it on
// the session bus, ends the process at once even while a warning is open.
#include "integration/shell/program_fixture.hpp"

#include <gio/gio.h>
#include <gmock/gmock.h>

namespace {

namespace bp = boost::process;
namespace fs = std::filesystem;
using norvel::test::Program;
using norvel::test::ProgramOptions;
using ::testing::ElementsAre;

// Top-level windows of the process that are mapped (there is no window manager here).
std::vector<std::string> visible_windows(int pid) {
  auto const xdotool = bp::search_path("xdotool");
  EXPECT_FALSE(xdotool.empty()) << "xdotool is not installed (scripts/setup installs it)";
  if (xdotool.empty()) return {};
  bp::ipstream out;
  bp::child child(xdotool, "search", "--onlyvisible", "--pid", std::to_string(pid), bp::std_out > out,
                  bp::std_err > bp::null);
  std::vector<std::string> ids;
  for (std::string id; std::getline(out, id);)
    if (!id.empty()) ids.push_back(id);
  child.wait();
  return ids;
}

template <class F>
bool wait_until(F done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto const deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polls the display
  }
  return true;
}

struct MenuItem {
  std::int32_t id;
  std::string label;
};

struct TrayMenu {
  std::string bus_name;
  std::vector<MenuItem> items;
};

constexpr char menu_path[] = "/org/ayatana/NotificationItem/com_pelmax_desktop_cn/Menu";

GVariant* call(GDBusConnection* bus, char const* dest, char const* path, char const* iface, char const* method,
               GVariant* args, char const* reply_type) {
  return g_dbus_connection_call_sync(bus, dest, path, iface, method, args, G_VARIANT_TYPE(reply_type),
                                     G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
}

// The menu the indicator of process `pid` exports, once it is there.
std::optional<TrayMenu> find_tray_menu(GDBusConnection* bus, int pid) {
  auto* names = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                     nullptr, "(as)");
  if (!names) return std::nullopt;
  std::optional<TrayMenu> found;
  GVariantIter* iter = nullptr;
  g_variant_get(names, "(as)", &iter);
  char const* name = nullptr;
  while (!found && g_variant_iter_next(iter, "&s", &name)) {
    if (name[0] != ':') continue;
    auto* owner = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)");
    if (!owner) continue;
    guint32 owner_pid = 0;
    g_variant_get(owner, "(u)", &owner_pid);
    g_variant_unref(owner);
    if (static_cast<int>(owner_pid) != pid) continue;
    auto* layout = call(bus, name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    if (!layout) continue;
    TrayMenu menu{name, {}};
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      std::int32_t id = 0;
      GVariant* props = nullptr;
      g_variant_get_child(child, 0, "i", &id);
      props = g_variant_get_child_value(child, 1);
      char const* label = nullptr;
      if (g_variant_lookup(props, "label", "&s", &label)) menu.items.push_back({id, label});
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    found = std::move(menu);
  }
  g_variant_iter_free(iter);
  g_variant_unref(names);
  return found;
}

TEST(GtkProgram, ShowsMainWithItsPageAndQuitsFromTheTrayAtOnceWithAWarningOpen) {
  ASSERT_TRUE(std::getenv("DISPLAY")) << "run under xvfb-run";
  ProgramOptions options;
  options.args = {};
  options.env = {{"SPDLOG_LEVEL", "debug"}, {"LANG", "C"}, {"LANGUAGE", ""}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}};
  Program program(options);

  ASSERT_TRUE(program.wait_log("[Shell] window `main` mapped", Program::first_page_limit)) << program.err_text() << program.log_text();
  ASSERT_TRUE(program.wait_log("[Shell] window `main` loaded norvel://localhost/", Program::first_page_limit)) << program.log_text();
  // The page sends its second diagnostic only after the reply to its first one reached it.
  ASSERT_TRUE(program.wait_log("[channel][frontend] app_config_synced")) << program.log_text();
  ASSERT_TRUE(program.wait_log("[channel][frontend] app_mounted_channel_diagnosis_start")) << program.log_text();
  EXPECT_TRUE(program.wait_log("[DevToolsGuard] 窗口 'main' 已配置"));

  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_TRUE(bus) << "run under dbus-run-session";
  std::optional<TrayMenu> menu;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(menu = find_tray_menu(bus, program.pid())) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polls the bus for the exported menu
  }
  ASSERT_TRUE(menu) << program.log_text();
  std::vector<std::string> labels;
  for (auto const& item : menu->items) labels.push_back(item.label);
  ASSERT_THAT(labels, ElementsAre("打开主窗口", "退出"));

  // A later launch hands over a link without a signature, and main's page warns that it was
  // refused; the warning is left open when the user quits from the tray.
  auto const before = visible_windows(program.pid()).size();
  {
    ProgramOptions second;
    second.home = program.home();
    second.args = {"pelmax-desktop-cn://install-mcp?name=unsigned"};
    second.env = options.env;
    Program handing_over(second);
    EXPECT_EQ(handing_over.wait_exit(), 0) << handing_over.err_text();
  }
  ASSERT_TRUE(program.wait_log("[DeepLink:install-mcp] 安全校验失败")) << program.log_text();
  ASSERT_TRUE(wait_until([&] { return visible_windows(program.pid()).size() == before + 1; }))
      << visible_windows(program.pid()).size() << " windows mapped, " << before << " before the warning";

  auto const asked = std::chrono::steady_clock::now();
  auto* clicked = call(bus, menu->bus_name.c_str(), menu_path, "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", menu->items[1].id, "clicked", g_variant_new_int32(0), 0u), "()");
  ASSERT_TRUE(clicked);
  g_variant_unref(clicked);
  g_object_unref(bus);
  // Timed to the program's last line: the leak scan of this sanitized build runs after it.
  EXPECT_TRUE(program.wait_log("[Main] 程序退出，退出码 0", std::chrono::seconds(10))) << program.log_text();
  auto const took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  EXPECT_LT(took, std::chrono::seconds(2)) << "the quit took " << took.count() << " ms with the warning open";
  EXPECT_EQ(program.wait_exit(), 0) << program.err_text();
  EXPECT_THAT(program.err_text(), ::testing::Not(::testing::HasSubstr("ERROR: AddressSanitizer")));

  // What the program and its web views wrote in its own folders (WebKit's caches and stores
  // included) is the user's alone; the launcher's entry and icons it exports for the desktop are
  // not among them.
  std::size_t web_files = 0;
  for (auto const* top : {"config", "data/com.pelmax.desktop.cn", "NorvelDesktop", ".cache"}) {
    auto const root = program.home() / top;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_symlink()) continue;
      if (it->path().string().find("/webview/") != std::string::npos && it->is_regular_file()) ++web_files;
      EXPECT_EQ(it->symlink_status().permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none)
          << it->path();
    }
  }
  EXPECT_GT(web_files, 0u) << "the web views wrote nothing under the program's data folder";
}

}  // namespace
