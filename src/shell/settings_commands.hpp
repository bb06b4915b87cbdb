// The page commands of the settings: the two platform endpoints and the program's folders.
#pragma once

#include "shell/command_table.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace norvel::shell {

// {"api_base_url": text or null, "nats_url": text or null}, in that order.
Outcome get_config_cmd();
Outcome set_nats_url_cmd(std::string_view url);
Outcome set_api_base_url_cmd(std::string_view url);

// Each creates its folder when missing and starts the file manager on it without waiting.
Outcome open_log_dir_cmd(AppHandle const& app);
Outcome open_config_dir_cmd(AppHandle const& app);
Outcome open_tool_failures_dir_cmd(AppHandle const& app);

}  // namespace norvel::shell
