// Texts for log lines: durations and payloads as UTF-8.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace norvel::cloud::detail {

// Durations in the link's log lines keep at most three fractional digits (cut, not rounded):
// "1.52s", "830.5ms", "90ns".
inline constexpr int elapsed_digits = 3;

// Whole seconds as an integer ("4"), shorter periods as a decimal ("0.05").
std::string seconds_text(std::chrono::milliseconds d);

// Invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace norvel::cloud::detail
