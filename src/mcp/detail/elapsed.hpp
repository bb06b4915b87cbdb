// Elapsed times in log lines: the largest unit that keeps the whole part non-zero, with the
// fraction only as far as it is not zero ("2.5s", "12.034ms", "850µs", "90ns").
#pragma once

#include <chrono>
#include <string>

namespace norvel::mcp::detail {

std::string format_elapsed(std::chrono::nanoseconds d);

}  // namespace norvel::mcp::detail
