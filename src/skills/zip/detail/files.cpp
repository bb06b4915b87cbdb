/*
 * Creates folders and reports failure as a Result instead of an exception; an existing folder
 * succeeds.
 */
#include "skills/zip/detail/files.hpp"

#include <system_error>

namespace norvel::zip::detail {

Result<void> make_dirs(std::filesystem::path const& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return os_error(ec);
  return ok();
}

}  // namespace norvel::zip::detail
