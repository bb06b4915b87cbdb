// The layout of one log line and the filter level taken from the environment.
#pragma once

#include <spdlog/common.h>
#include <spdlog/formatter.h>

#include <memory>
#include <optional>
#include <string_view>

namespace norvel::logging::detail {

// "2025-03-01 08:00:00.123  INFO message\n": local time with milliseconds, the level
// right-aligned in five characters, the message. No logger name, thread, source or colour.
std::unique_ptr<spdlog::formatter> make_line_formatter();

// A level name as the filter variable gives it ("debug", "warn", ...; case does not matter);
// unset, empty or anything else gives info.
spdlog::level::level_enum filter_level(std::optional<std::string_view> value);

}  // namespace norvel::logging::detail
