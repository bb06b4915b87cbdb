// The extension-to-MIME-type table behind mime_type_for_path.
#pragma once

#include <span>
#include <string_view>

namespace norvel::tools::detail {

struct MimeEntry {
  std::string_view extension;  // lower case, without the dot
  std::string_view mime_type;
};

// Sorted by extension.
std::span<MimeEntry const> mime_table();

}  // namespace norvel::tools::detail
