// Small text helpers of the sandbox: cuts at character boundaries.
#pragma once

#include <string>
#include <string_view>

namespace norvel::sandbox::detail {

// The first `max_bytes` bytes of `text`, cut back to a character boundary.
std::string cut_utf8(std::string_view text, std::size_t max_bytes);

}  // namespace norvel::sandbox::detail
