// Texts for log lines: durations and payloads as UTF-8.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::cloud::detail {

// Durations in the link's log lines keep at most three fractional digits (cut, not rounded):
// "1.52s", "830.5ms", "90ns".
inline constexpr int elapsed_digits = 3;

// Whole seconds as an integer ("4"), shorter periods as a decimal ("0.05").
std::string seconds_text(std::chrono::milliseconds d);

// A list as common::debug_list writes it, the first `shown` items only, then how many in all:
// ["a", "b", …(共 N 个)]. A request decides how long its lists are; a log line does not.
std::string summarised_list(std::vector<std::string> const& items, std::size_t shown = 20);

// Invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace norvel::cloud::detail
