// Resolves relative path arguments of a built-in tool call against the flow's work folder.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace norvel::tools {

// Joins a relative, non-empty `path` and `file_path`, and for ask_about_images each relative
// local element of `image_refs`, to `_SYS_WORK_DIR`. Never refuses: anything it cannot resolve
// stays as sent. Tools named "ht_*" resolve their own folders and come back untouched.
nlohmann::json resolve_tool_paths(std::string_view tool_name, nlohmann::json arguments);

// One element of an image_refs array: web addresses, non-strings, empty and absolute texts stay.
nlohmann::json resolve_image_ref(nlohmann::json element, std::string_view work_dir,
                                 std::string_view tool_name);

}  // namespace norvel::tools
