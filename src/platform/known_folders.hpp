// The user's well-known folders and preferred interface languages, as the desktop names them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace norvel::platform {

// Every lookup reads the environment afresh (nothing is cached), so a changed HOME or XDG variable
// takes effect at the next call. A folder that cannot be determined is absent, never guessed, so
// the callers' own fallbacks stay reachable. Results are not checked for existence.

// Per-user configuration that follows the user: $XDG_CONFIG_HOME, else $HOME/.config.
std::optional<std::filesystem::path> roaming_app_data_dir();

// Per-user data that stays on this machine: $XDG_DATA_HOME, else $HOME/.local/share.
std::optional<std::filesystem::path> local_app_data_dir();

// The Documents folder named by XDG_DOCUMENTS_DIR in user-dirs.dirs under the configuration
// folder above. Absent when the file or the entry is missing, malformed, or points at the home
// folder itself (which is how that file marks a folder as disabled).
std::optional<std::filesystem::path> documents_dir();

// The user's home: $HOME, else the password database entry of the current user.
std::optional<std::filesystem::path> profile_dir();

// The folder for temporary files: $TMPDIR, else /tmp.
std::filesystem::path temp_dir();

// Language names such as "zh-CN" or "en", most preferred first, without duplicates. Taken from
// LANGUAGE (a colon-separated list) unless the message locale is "C"/"POSIX" (which switches
// LANGUAGE off, as gettext does), else from the first set of LC_ALL, LC_MESSAGES, LANG. The
// codeset and modifier are dropped and "_" becomes "-"; "C" and "POSIX" entries are skipped.
// Empty when nothing usable is set.
std::vector<std::string> preferred_ui_languages();

}  // namespace norvel::platform
