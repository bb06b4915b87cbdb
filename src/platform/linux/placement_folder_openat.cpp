/*
 * Places files, folders and links beneath one opened root folder, addressing everything by
 * descriptor so that a link in the tree is not walked through. Each entry call checks its relative
 * path, splits off the last name, gets the parent folder's descriptor from State and then acts on
 * that single name with an *at call. State remembers the last folder used, so its descriptors are
 * good only until the next lookup. Files come back as PlacedFile, which owns its descriptor. The
 * two functions at the end work on whole paths instead, merging one folder into another or
 * swapping two entries.
 */
#include "platform/placement_folder.hpp"

#include "platform/linux/folder_names.hpp"
#include "platform/linux/unique_fd.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

namespace norvel::platform {

namespace fs = std::filesystem;

namespace {

// True when no piece between slashes is empty, "." or "..". So "a/b" passes, while "/a", "a//b",
// "a/" and "a/../b" fail; the leading slash of "/a" makes an empty first piece.
bool plain_relative(std::string_view rel) {
  if (rel.empty()) return false;
  std::size_t start = 0;
  while (true) {
    auto const slash = rel.find('/', start);
    auto const piece = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Splits "a/b/c" into "a/b" and "c".
std::pair<std::string_view, std::string_view> split_last(std::string_view rel) {
  auto const slash = rel.rfind('/');
  // A bare "c" gives an empty parent, which State takes to mean the root.
  if (slash == std::string_view::npos) return {std::string_view(), rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// O_NOFOLLOW guards only the last component, so `name` has to be a single one.
int open_child_folder(int parent, std::string const& name) {
  return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The folder at `rel` beneath `root`, opened without following any link. openat2 does the walk in
// one call; where the kernel lacks it, the same walk is done one component at a time.
int open_beneath(int root, std::string const& rel) {
  // Zeroed because openat2 rejects a non-zero mode when nothing is being created.
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long const fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
  // EPERM counts as a missing call too, since a system call filter may answer that way. Other
  // failures return -1 with errno as the kernel set it.
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
  // A duplicate, because `current` owns what it holds and the caller's root has to stay open.
  UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  std::size_t start = 0;
  while (current) {
    auto const slash = rel.find('/', start);
    std::string const piece = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    UniqueFd next(open_child_folder(current.get(), piece));
    if (!next) return -1;
    current = std::move(next);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return current ? current.release() : -1;
}

// Falls back to EIO so that a failure does not carry the code 0.
Error errno_error() { return os_error(errno != 0 ? errno : EIO); }

}  // namespace

PlacedFile::PlacedFile(PlacedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
PlacedFile& PlacedFile::operator=(PlacedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}
PlacedFile::~PlacedFile() {
  if (fd_ >= 0) ::close(fd_);
}

// A write may take only part of the bytes; the rest goes round again, and a signal that arrives
// before anything is written just repeats the call.
Result<void> PlacedFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t const n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

Result<void> PlacedFile::set_modified(std::int64_t seconds) {
  // The first entry is the access time, which UTIME_OMIT leaves alone; the second is the
  // modification time in whole seconds.
  timespec const times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  if (::futimens(fd_, times) != 0) return errno_error();
  return ok();
}

Result<void> PlacedFile::close() {
  // Given up before closing, so neither the destructor nor a second call closes a number that may
  // since belong to another file.
  int const fd = std::exchange(fd_, -1);
  if (fd < 0) return fail("the file is closed already");
  // Linux has released the descriptor even when close reports EINTR, so that is no failure and
  // must not be retried.
  if (::close(fd) != 0 && errno != EINTR) return errno_error();
  return ok();
}

// Descriptors shared by the lookups of one PlacementFolder. `cached_rel` names the folder that
// `cached` has open, and the two change together only after an open succeeded, so a failed lookup
// leaves the earlier pair usable.
struct PlacementFolder::State {
  UniqueFd root;
  // The folder of the previous entry: archives list a folder's entries together, so most
  // lookups start from here.
  std::string cached_rel;
  UniqueFd cached;

  // The folder at `rel` ("" is the root); a descriptor the caller must not close.
  int folder(std::string_view rel) {
    if (rel.empty()) return root.get();
    if (cached && cached_rel == rel) return cached.get();
    UniqueFd fd(open_beneath(root.get(), std::string(rel)));
    if (!fd) return -1;
    cached = std::move(fd);
    cached_rel = std::string(rel);
    return cached.get();
  }

  // Makes the missing folders of `rel` one at a time from the deepest one that exists.
  int make_folders(std::string_view rel) {
    if (rel.empty()) return root.get();
    // Only ENOENT leads to making folders; a link or a file in the way is passed on as an error.
    // With only "a" present, "a/b/c" recurses up to "a", then makes "b" and "c" on the way back.
    if (int const fd = folder(rel); fd >= 0 || errno != ENOENT) return fd;
    auto const [parent, name] = split_last(rel);
    int const above = make_folders(parent);
    if (above < 0) return -1;
    std::string const leaf(name);
    // EEXIST is accepted because something else may have made the folder meanwhile; the open below
    // still refuses it if it is a link or no folder.
    if (::mkdirat(above, leaf.c_str(), 0777) != 0 && errno != EEXIST) return -1;
    UniqueFd fd(open_child_folder(above, leaf));
    if (!fd) return -1;
    // `above` may be the descriptor held in `cached`, so it is replaced only after the mkdirat and
    // the open that use it.
    cached = std::move(fd);
    cached_rel = std::string(rel);
    return cached.get();
  }
};

PlacementFolder::PlacementFolder(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here because destroying the unique_ptr needs the complete State.
PlacementFolder::PlacementFolder(PlacementFolder&&) noexcept = default;
PlacementFolder& PlacementFolder::operator=(PlacementFolder&&) noexcept = default;
PlacementFolder::~PlacementFolder() = default;

// O_NOFOLLOW refuses a link as the last component of `folder`; links earlier in the path are still
// followed.
Result<PlacementFolder> PlacementFolder::open(fs::path const& folder) {
  auto state = std::make_unique<State>();
  state->root = UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!state->root) return errno_error();
  return PlacementFolder(std::move(state));
}

Result<void> PlacementFolder::make_folders(std::string_view rel) {
  if (!plain_relative(rel)) return os_error(EINVAL);
  if (state_->make_folders(rel) < 0) return errno_error();
  return ok();
}

// Makes missing parents first. O_EXCL turns a name already taken, even by a dangling link, into
// EEXIST, and the mask keeps only permission bits: 04755 becomes 0755, less the umask.
Result<PlacedFile> PlacementFolder::create_file(std::string_view rel, unsigned mode) {
  if (!plain_relative(rel)) return os_error(EINVAL);
  auto const [parent, name] = split_last(rel);
  int const dir = state_->make_folders(parent);
  if (dir < 0) return errno_error();
  int const fd = ::openat(dir, std::string(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(mode & 0777));
  if (fd < 0) return errno_error();
  return PlacedFile(fd);
}

// The target is stored as text and need not exist; a name already taken fails with EEXIST.
Result<void> PlacementFolder::make_symlink(std::string_view rel, std::string const& target) {
  if (!plain_relative(rel)) return os_error(EINVAL);
  auto const [parent, name] = split_last(rel);
  int const dir = state_->make_folders(parent);
  if (dir < 0) return errno_error();
  if (::symlinkat(target.c_str(), dir, std::string(name).c_str()) != 0) return errno_error();
  return ok();
}

Result<void> PlacementFolder::make_hardlink(std::string_view rel, std::string_view existing) {
  if (!plain_relative(rel) || !plain_relative(existing)) return os_error(EINVAL);
  auto const [from_parent, from_name] = split_last(existing);
  // Opened apart from the cache, because make_folders below may replace the cached descriptor
  // while this one is still needed.
  UniqueFd from(from_parent.empty() ? ::fcntl(state_->root.get(), F_DUPFD_CLOEXEC, 0)
                                    : open_beneath(state_->root.get(), std::string(from_parent)));
  if (!from) return errno_error();
  auto const [parent, name] = split_last(rel);
  int const dir = state_->make_folders(parent);
  if (dir < 0) return errno_error();
  // With flags 0, an `existing` that is itself a link is linked as such, not its target.
  if (::linkat(from.get(), std::string(from_name).c_str(), dir, std::string(name).c_str(), 0) != 0)
    return errno_error();
  return ok();
}

// Looks without creating anything, though the lookup may move the cache. A missing parent means
// the entry is missing too, so both give `none`.
NodeKind PlacementFolder::kind_of(std::string_view rel) const {
  if (!plain_relative(rel)) return NodeKind::other;
  auto const [parent, name] = split_last(rel);
  int const dir = state_->folder(parent);
  if (dir < 0) return errno == ELOOP ? NodeKind::link : (errno == ENOENT ? NodeKind::none : NodeKind::other);
  struct stat st {};
  if (::fstatat(dir, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? NodeKind::none : NodeKind::other;
  if (S_ISREG(st.st_mode)) return NodeKind::file;
  if (S_ISDIR(st.st_mode)) return NodeKind::folder;
  if (S_ISLNK(st.st_mode)) return NodeKind::link;
  return NodeKind::other;
}

namespace {

// Looks at the entry itself, so a link to a folder exists but is no folder.
bool is_folder_at(int dir, char const* name, bool& exists) {
  struct stat st {};
  exists = ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
  return exists && S_ISDIR(st.st_mode);
}

// Moves each entry of `from` across, recursing only where both sides have a folder of that name. A
// file replaces a file; a folder against a non-folder stops with an error. Entries moved before a
// failure stay moved.
Result<void> merge_fds(int from, int into) {
  auto names = folder_names_at(from);
  if (!names) return names.error();

  for (auto const& name : *names) {
    bool from_exists = false;
    bool into_exists = false;
    bool const from_folder = is_folder_at(from, name.c_str(), from_exists);
    bool const into_folder = is_folder_at(into, name.c_str(), into_exists);
    if (into_exists && from_folder != into_folder) return os_error(from_folder ? ENOTDIR : EISDIR);
    if (into_exists && from_folder) {
      UniqueFd sub_from(open_child_folder(from, name));
      UniqueFd sub_into(open_child_folder(into, name));
      if (!sub_from || !sub_into) return errno_error();
      if (auto merged = merge_fds(sub_from.get(), sub_into.get()); !merged) return merged;
      // Its entries have all been moved by now, and AT_REMOVEDIR removes only an empty folder.
      if (::unlinkat(from, name.c_str(), AT_REMOVEDIR) != 0) return errno_error();
      continue;
    }
    if (::renameat(from, name.c_str(), into, name.c_str()) != 0) return errno_error();
  }
  return ok();
}

}  // namespace

Result<void> merge_folder_into(fs::path const& from, fs::path const& into) {
  // Enough on its own when `into` is missing or an empty folder; only a filled one needs the merge
  // below.
  if (::rename(from.c_str(), into.c_str()) == 0) return ok();
  if (errno != ENOTEMPTY && errno != EEXIST) return errno_error();
  UniqueFd from_fd(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  UniqueFd into_fd(::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!from_fd || !into_fd) return errno_error();
  if (auto merged = merge_fds(from_fd.get(), into_fd.get()); !merged) return merged;
  if (::rmdir(from.c_str()) != 0) return errno_error();
  return ok();
}

Result<void> exchange_entries(fs::path const& a, fs::path const& b) {
  // Swaps both names in one atomic step, so both must exist and neither is missing in between.
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) return errno_error();
  return ok();
}

}  // namespace norvel::platform
