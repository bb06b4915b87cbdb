// The few file-system steps the extractions take, with the system's error texts.
#pragma once

#include "common/result.hpp"

#include <filesystem>

namespace norvel::zip::detail {

// The folder and its missing parents.
Result<void> make_dirs(std::filesystem::path const& folder);

}  // namespace norvel::zip::detail
