#include "builtin_tools/file_tools/detail/dir_listing.hpp"

#include <filesystem>

namespace norvel::tools::detail {
namespace fs = std::filesystem;

Result<Listing> list_directory(std::string const& dir, bool resolve_file_links) {
  std::error_code ec;
  fs::directory_iterator it(fs::path(dir), ec);
  if (ec) return os_error(ec);
  Listing out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto const& entry = *it;
    ListedEntry listed;
    listed.path = entry.path().native();
    std::size_t const slash = listed.path.rfind('/');
    listed.name_at = slash == std::string::npos ? 0 : slash + 1;
    std::error_code type_ec;
    listed.is_link = entry.is_symlink(type_ec);
    if (!type_ec) {
      if (entry.is_directory(type_ec) && !type_ec)
        listed.type = ListedEntry::Type::directory;
      else if (!type_ec && entry.is_regular_file(type_ec) && !type_ec)
        listed.type = ListedEntry::Type::file;
    }
    if (listed.is_link && (listed.type == ListedEntry::Type::directory ||
                           (listed.type == ListedEntry::Type::file && resolve_file_links))) {
      std::error_code link_ec;
      fs::path target = fs::canonical(entry.path(), link_ec);
      if (!link_ec) listed.link_target = target.native();
    }
    out.push_back(std::move(listed));
  }
  return out;
}

}  // namespace norvel::tools::detail
