// The files read_file offers when the requested one does not exist.
#pragma once

#include "builtin_tools/file_tools/detail/folder_scope.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace norvel::tools::detail {

// Looks in the folder two levels above the requested file (or one, or the path itself) and in
// its immediate subfolders for files of the same name, without regard to case; failing that,
// for files of the same stem. Gives at most 10 full paths, only of files the scope contains.
std::vector<std::string> similar_files(std::string_view requested, FolderScope const& scope);

// Full Unicode lower-casing.
std::string lower_case(std::string_view text);

}  // namespace norvel::tools::detail
