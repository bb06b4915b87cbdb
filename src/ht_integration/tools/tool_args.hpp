// Reading the arguments of a terminal tool call.
#pragma once

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace norvel::terminal::detail {

// The member as text, untrimmed: missing, not a string or the arguments not an object give
// "缺少必需参数: {}"; a blank text gives "参数 {} 不能为空字符串".
Result<std::string> require_str_arg(nlohmann::json const& args, std::string_view key);

// The member when it is a string (the empty one included).
std::optional<std::string> string_arg(nlohmann::json const& args, std::string_view key);
// The member when it is a string of at least one character.
std::optional<std::string> non_empty_string_arg(nlohmann::json const& args, std::string_view key);

}  // namespace norvel::terminal::detail
