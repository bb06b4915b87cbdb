// Elapsed times as log lines write them: "2.5s", "12.034ms", "850µs", "90ns".
#pragma once

#include <chrono>
#include <string>

namespace norvel::common {

// The largest unit (s, ms, µs, ns) that keeps the whole part non-zero, the fraction only as far
// as it is not zero. `max_fraction_digits` cuts (does not round) the fraction to that many
// digits; the default keeps every digit down to the nanosecond. Negative durations read as 0ns.
std::string format_elapsed(std::chrono::nanoseconds d, int max_fraction_digits = 9);

}  // namespace norvel::common
