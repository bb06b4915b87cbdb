// Reading required arguments of a built-in tool call, with the texts every tool answers.
#pragma once

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace norvel::tools {

// The member `name` as text: missing, not a string, or blank after trimming Unicode white space
// are errors; the value itself comes back untrimmed.
Result<std::string> require_string_arg(nlohmann::json const& args, std::string_view name);

}  // namespace norvel::tools
