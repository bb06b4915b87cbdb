// The page commands for native pickers, writing a file into a folder, and opening web addresses.
#pragma once

#include "shell/command_table.hpp"

#include <string_view>

namespace norvel::shell {

// The pickers hold the calling thread until the user answers; call them off the main loop.
// The pickers stay above the window of `caller_label` (main when it names none that is shown).
Outcome select_folders_dialog(AppHandle const& app, std::string const& caller_label = {});
Outcome select_files_dialog(AppHandle const& app, std::string const& caller_label = {});
Outcome pick_folder_cmd(AppHandle const& app, std::string const& caller_label = {});

// Decodes `data` and writes it to folder_path/filename. The name must be a plain file name, and an
// existing entry of that name must be a regular file, so nothing lands outside the folder.
Outcome save_file_cmd(std::string_view folder_path, std::string_view filename, std::string_view data);

// Whether the text is an address shell_open may hand to the desktop: http(s), mailto or tel
// followed by a word character and at least one more character.
bool shell_open_allowed(std::string_view url);
Outcome shell_open(AppHandle const& app, std::string_view url);

}  // namespace norvel::shell
