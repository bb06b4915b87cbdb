/*
 * Lists a folder through a directory stream on a close-on-exec duplicate, so that closedir closes
 * the duplicate and not the caller's descriptor.
 */
#include "platform/linux/folder_names.hpp"

#include "platform/linux/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <string_view>

namespace norvel::platform {

Result<std::vector<std::string>> folder_names_at(int folder) {
  UniqueFd listing(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!listing) return os_error(errno != 0 ? errno : EIO);
  DIR* dir = ::fdopendir(listing.get());
  if (dir == nullptr) return os_error(errno != 0 ? errno : EIO);
  (void)listing.release();  // the listing owns it now
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno, cleared here and saved before
  // closedir, tells them apart.
  errno = 0;
  while (dirent* item = ::readdir(dir)) {
    std::string_view const name = item->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int const listing_errno = errno;
  ::closedir(dir);
  if (listing_errno != 0) return os_error(listing_errno);
  return names;
}

}  // namespace norvel::platform
