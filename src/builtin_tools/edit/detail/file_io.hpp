// Reading the file to edit.
#pragma once

#include "common/result.hpp"
#include "platform/resolved_files.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace norvel::tools::detail {

// The whole file; an OS failure gives its "… (os error N)" text, bytes that are not UTF-8 give
// "stream did not contain valid UTF-8".
Result<std::string> read_text_file(std::filesystem::path const& file, platform::Lookup lookup);

}  // namespace norvel::tools::detail
