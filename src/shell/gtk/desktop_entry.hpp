// The program's desktop entries: the handler of its URL scheme, made default with xdg-mime, and
// the launcher that keeps the program reachable where no tray icon can be shown.
#pragma once

#include "common/result.hpp"
#include "platform/shell_backend.hpp"

#include <filesystem>
#include <string>

namespace norvel::shell {

struct SchemeHandler {
  std::string scheme;             // e.g. "pelmax-desktop-cn"
  std::string desktop_file_name;  // e.g. "com.pelmax.desktop.cn.desktop"
  std::string product_name;
  std::filesystem::path executable;  // started with the link as its one argument
};

struct LauncherEntry {
  std::string desktop_file_name;     // e.g. "com.pelmax.desktop.cn.launcher.desktop"
  std::string product_name;
  std::filesystem::path executable;  // started without arguments: a running instance comes forward
  std::string wm_class;              // what the program's windows carry as their class
  platform::RgbaImage icon;
};

// Writes the program's icon into its data folder and a visible entry naming it into
// $XDG_DATA_HOME/applications. Answers the entry's path.
Result<std::filesystem::path> install_launcher(LauncherEntry const& launcher);

// The path of the running executable.
Result<std::filesystem::path> current_executable();

// Writes the entry (MimeType=x-scheme-handler/<scheme>) under $XDG_DATA_HOME/applications and
// makes it the scheme's default handler for the current user.
Result<void> register_scheme_handler(SchemeHandler const& handler);

// Whether the desktop names this entry as the scheme's default handler.
Result<bool> scheme_handler_registered(SchemeHandler const& handler);

}  // namespace norvel::shell
