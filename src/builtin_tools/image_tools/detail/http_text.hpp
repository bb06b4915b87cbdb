// Texts shown in HTTP failure messages: a status with its reason phrase, bodies cut to a length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace norvel::tools::detail {

// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_with_reason(long status);

// At most `max_bytes` bytes of `text`, cut back to the end of the last whole character.
std::string cut_to_char_boundary(std::string_view text, std::size_t max_bytes);

}  // namespace norvel::tools::detail
