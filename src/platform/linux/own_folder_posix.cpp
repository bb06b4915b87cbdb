#include "platform/own_folder.hpp"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace norvel::platform {

Result<void> check_own_folder(std::filesystem::path const& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return ok();
    return fail_os(
        fmt::format("{} cannot be looked at: {}", folder.string(), os_error(errno).message), errno);
  }
  if (S_ISLNK(st.st_mode)) return fail("{} is a symbolic link", folder.string());
  if (!S_ISDIR(st.st_mode)) return fail("{} is not a folder", folder.string());
  if (st.st_uid != ::geteuid())
    return fail("{} belongs to user {}, not to user {}", folder.string(), st.st_uid, ::geteuid());
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fail("{} may be written by others (mode {:04o})", folder.string(), st.st_mode & 07777);
  return ok();
}

}  // namespace norvel::platform
