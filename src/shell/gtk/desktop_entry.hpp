// The program as the desktop's handler of its URL scheme: a desktop entry made default with xdg-mime.
#pragma once

#include "common/result.hpp"

#include <filesystem>
#include <string>

namespace norvel::shell {

struct SchemeHandler {
  std::string scheme;             // e.g. "pelmax-desktop-cn"
  std::string desktop_file_name;  // e.g. "com.pelmax.desktop.cn.desktop"
  std::string product_name;
  std::filesystem::path executable;  // started with the link as its one argument
};

// The path of the running executable.
Result<std::filesystem::path> current_executable();

// Writes the entry (MimeType=x-scheme-handler/<scheme>) under $XDG_DATA_HOME/applications and
// makes it the scheme's default handler for the current user.
Result<void> register_scheme_handler(SchemeHandler const& handler);

// Whether the desktop names this entry as the scheme's default handler.
Result<bool> scheme_handler_registered(SchemeHandler const& handler);

}  // namespace norvel::shell
