#include "platform/own_folder.hpp"

#include "platform/name_walk.hpp"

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
  // Every folder and link the path passes decides what it means: each is this user's or the
  // system's, and no folder among them may be changed by others, but one whose sticky bit keeps
  // them to their own names.
  auto walked = walk_name_by_name(folder);
  if (!walked)
    return fail_os(fmt::format("{} cannot be looked at: {}", folder.string(), walked.error().message),
                   walked.error().code);
  for (auto const& name : walked->way) {
    struct stat on {};
    if (::lstat(name.path.c_str(), &on) != 0 || static_cast<std::uint64_t>(on.st_dev) != name.identity.device ||
        static_cast<std::uint64_t>(on.st_ino) != name.identity.inode)
      return fail("{} changed while the way to {} was looked at", name.path.string(), folder.string());
    if (on.st_uid != ::geteuid() && on.st_uid != 0)
      return fail("{} on the way to {} belongs to user {}", name.path.string(), folder.string(), on.st_uid);
    if (!name.link && (on.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (on.st_mode & S_ISVTX) == 0)
      return fail("{} on the way to {} may be written by others (mode {:04o})", name.path.string(),
                  folder.string(), on.st_mode & 07777);
  }
  return ok();
}

}  // namespace norvel::platform
