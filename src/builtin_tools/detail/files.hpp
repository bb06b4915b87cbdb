// Where the tool records live and how a record file is put in place.
#pragma once

#include "common/result.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace norvel::tools::detail {

// The configuration folder, asked afresh on every call; absent when it cannot be determined.
std::optional<std::filesystem::path> config_folder();

// Creates or replaces the file with exactly these bytes.
Result<void> replace_file(std::filesystem::path const& path, std::string_view bytes);

}  // namespace norvel::tools::detail
