// The interface language: the user's choice in lang.json, the start-up language, and the tray
// menu's labels.
#pragma once

#include "common/result.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace norvel::common {

inline constexpr std::array<std::string_view, 2> supported_locales = {"zh-CN", "en-US"};

bool is_supported_locale(std::string_view locale);

std::optional<std::filesystem::path> lang_file_path();

// Stores a supported locale; the error texts are the ones the page is shown.
Result<void> save_locale(std::string_view locale);

// The stored locale when lang.json exists, reads, and holds a supported locale.
std::optional<std::string> read_saved_locale();

// Always "zh-CN" or "en-US": the saved choice, else the system language, else the region default.
std::string get_initial_locale();

// The label of a tray menu item: Chinese only for exactly "zh-CN"; "?" for an unknown item.
std::string tray_label(std::string_view item_id, std::string_view locale);

// Command bodies.
Result<void> set_locale_cmd(std::string_view locale);
std::string get_initial_locale_cmd();

}  // namespace norvel::common
