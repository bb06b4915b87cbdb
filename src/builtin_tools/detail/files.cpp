#include "builtin_tools/detail/files.hpp"

#include "common/fs_utils.hpp"
#include "platform/known_folders.hpp"

namespace norvel::tools::detail {

std::optional<std::filesystem::path> config_folder() {
  auto roaming = platform::roaming_app_data_dir();
  if (!roaming) return std::nullopt;
  return *roaming / "norvel_desktop_cn";
}

Result<void> replace_file(std::filesystem::path const& path, std::string_view bytes) {
  return common::write_file_atomic(path, bytes);
}

}  // namespace norvel::tools::detail
