// Reading the file to edit and replacing it without ever leaving it half written.
#pragma once

#include "common/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace norvel::tools::detail {

// The whole file; an OS failure gives its "… (os error N)" text, bytes that are not UTF-8 give
// "stream did not contain valid UTF-8".
Result<std::string> read_text_file(std::filesystem::path const& file);

// Writes a temporary sibling of the file (of the link's target when the path is a symbolic link)
// with the file's permission bits, then renames it over the file. On failure the file is as it was.
Result<void> replace_file_contents(std::filesystem::path const& file, std::string_view bytes);

}  // namespace norvel::tools::detail
