// File-system names as text.
#pragma once

#include <string>
#include <string_view>

namespace norvel::zip::detail {

// UTF-8 with every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace norvel::zip::detail
