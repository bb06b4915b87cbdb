// The listing's and the environment loader's lines on the standard streams.
#pragma once

#include <string_view>

namespace norvel::skills::detail {

// One line, with its line feed, written at once.
void print_out(std::string_view line);
void print_err(std::string_view line);

}  // namespace norvel::skills::detail
