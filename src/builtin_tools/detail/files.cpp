/*
 * Passes the folder lookup and the file replacement for the tool records straight to the shared
 * common helpers, unchanged.
 */
#include "builtin_tools/detail/files.hpp"

#include "common/config.hpp"
#include "common/fs_utils.hpp"

namespace norvel::tools::detail {

std::optional<std::filesystem::path> config_folder() { return common::config_dir(); }

Result<void> replace_file(std::filesystem::path const& path, std::string_view bytes) {
  return common::write_file_atomic(path, bytes);
}

}  // namespace norvel::tools::detail
