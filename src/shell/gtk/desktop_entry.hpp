// The program's desktop entries: the handler of its URL scheme, made default with xdg-mime, and
// the launcher that keeps the program reachable where no tray icon can be shown.
#pragma once

#include "common/result.hpp"
#include "platform/shell_backend.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::shell {

struct SchemeHandler {
  std::string scheme;             // e.g. "pelmax-desktop-cn"
  std::string desktop_file_name;  // e.g. "com.pelmax.desktop.cn.desktop"
  std::string product_name;
  std::filesystem::path executable;  // started with the link as its one argument
  // How long one xdg-mime run may take before it and what it started are killed.
  std::chrono::milliseconds helper_limit{5000};
};

// One square PNG image of the program's icon.
struct PngIcon {
  int size = 0;  // pixels per side
  std::string png;
};

struct LauncherEntry {
  std::string desktop_file_name;     // e.g. "com.pelmax.desktop.cn.launcher.desktop"
  std::string product_name;
  std::filesystem::path executable;  // started without arguments: a running instance comes forward
  std::string wm_class;              // what the program's windows carry as their class
  platform::RgbaImage icon;          // the small window icon, used when no large image is given
  std::vector<PngIcon> large_icons;  // 128 px and larger, for launchers and docks
};

// Writes the program's icon and a visible entry naming it into $XDG_DATA_HOME/applications. The
// large images go into the user's icon theme folder ($XDG_DATA_HOME/icons/hicolor/<n>x<n>/apps)
// and the entry names the icon, so the desktop takes the size it shows; without them the small
// icon is written into the program's data folder and named by its path. Every file written is
// the user's alone (0600); desktops read them as that user. Answers the entry's path.
Result<std::filesystem::path> install_launcher(LauncherEntry const& launcher);

// The PNG images of an icon file (.ico) whose side is at least `min_size`, largest first;
// images stored in another form, and entries that lie outside the file, are skipped.
std::vector<PngIcon> png_icons_of_ico(std::string_view ico, int min_size);

// The path of the running executable.
Result<std::filesystem::path> current_executable();

// Writes the entry (MimeType=x-scheme-handler/<scheme>) under $XDG_DATA_HOME/applications and
// makes it the scheme's default handler for the current user.
Result<void> register_scheme_handler(SchemeHandler const& handler);

// Whether the desktop names this entry as the scheme's default handler.
Result<bool> scheme_handler_registered(SchemeHandler const& handler);

}  // namespace norvel::shell
