#include "platform/leftover_folders.hpp"

#include "platform/linux/folder_names.hpp"
#include "platform/linux/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace norvel::platform {

namespace fs = std::filesystem;

namespace {

Error sweep_error() { return os_error(errno != 0 ? errno : EIO); }

// Empties the folder open at `folder`, looking every entry up from its folder's descriptor
// without following it, so a link swapped in meanwhile is removed, never entered.
Result<void> empty_folder(int folder) {
  auto names = folder_names_at(folder);
  if (!names) return names.error();
  for (auto const& name : *names) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return sweep_error();
    }
    if (S_ISDIR(st.st_mode)) {
      UniqueFd sub(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) return sweep_error();
      // An archive may have made a folder without write permission for its owner.
      if ((st.st_mode & S_IRWXU) != S_IRWXU && ::fchmod(sub.get(), S_IRWXU) != 0) return sweep_error();
      if (auto emptied = empty_folder(sub.get()); !emptied) return emptied;
      if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return sweep_error();
    } else if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
      return sweep_error();
    }
  }
  return ok();
}

bool ours_and_private(struct stat const& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// Looks up every entry of `parent` whose name `matches` accepts, without following it, and hands
// it to `remove` with its status; `remove` answers whether it took the entry away.
Result<std::vector<std::string>> sweep_entries(fs::path const& parent,
                                               std::function<bool(std::string_view name)> const& matches,
                                               std::function<Result<bool>(int root, std::string const& name,
                                                                          struct stat const& st)> const& remove) {
  std::vector<std::string> removed;
  UniqueFd root(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) {
    if (errno == ENOENT) return removed;
    return sweep_error();
  }
  auto names = folder_names_at(root.get());
  if (!names) return names.error();
  for (auto const& name : *names) {
    if (!matches(name)) continue;
    struct stat st {};
    if (::fstatat(root.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    auto taken = remove(root.get(), name, st);
    if (!taken) return taken.error();
    if (*taken) removed.push_back(name);
  }
  return removed;
}

}  // namespace

Result<std::vector<std::string>> remove_leftover_folders(fs::path const& parent,
                                                         std::function<bool(std::string_view name)> const& matches) {
  return sweep_entries(parent, matches, [](int root, std::string const& name, struct stat const& st) -> Result<bool> {
    if (!ours_and_private(st)) return false;
    UniqueFd folder(::openat(root, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return false;  // gone, or swapped for a link since the look-up
    struct stat opened {};
    // What was opened must be what was judged, not a folder put there in between.
    if (::fstat(folder.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino ||
        !ours_and_private(opened))
      return false;
    if (auto emptied = empty_folder(folder.get()); !emptied) return emptied.error();
    if (::unlinkat(root, name.c_str(), AT_REMOVEDIR) != 0) return sweep_error();
    return true;
  });
}

Result<std::vector<std::string>> remove_leftover_files(fs::path const& parent,
                                                       std::function<bool(std::string_view name)> const& matches) {
  return sweep_entries(parent, matches, [](int root, std::string const& name, struct stat const& st) -> Result<bool> {
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
    // Unlinking removes the name, never what a link swapped in meanwhile points at.
    if (::unlinkat(root, name.c_str(), 0) == 0) return true;
    if (errno == ENOENT) return false;
    return sweep_error();
  });
}

}  // namespace norvel::platform
