// Lookups that refuse links go through openat2 with RESOLVE_NO_SYMLINKS; names inside an opened
// folder through the *at calls with O_NOFOLLOW.
#include "platform/resolved_files.hpp"

#include "platform/linux/unique_fd.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <random>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace norvel::platform {
namespace fs = std::filesystem;
namespace {

Result<UniqueFd> open_at(int dir, fs::path const& path, int flags, Lookup lookup, mode_t mode = 0) {
  flags |= O_CLOEXEC;
  int fd = -1;
  if (lookup == Lookup::Follow) {
    fd = ::openat(dir, path.c_str(), flags, mode);
  } else {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    do {
      fd = static_cast<int>(::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how));
    } while (fd < 0 && errno == EAGAIN);  // a rename elsewhere raced the lookup
  }
  if (fd < 0) return os_error(errno);
  return UniqueFd(fd);
}

bool missing(int err) { return err == ENOENT || err == ENOTDIR; }

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t const n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

// The status of an opened object that is to be read or written as a file: a folder fails with
// EISDIR, anything else that is not a regular file with kNotRegularFile.
Result<struct stat> regular_file_status(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error(errno);
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return fail(std::string(kNotRegularFile));
  return st;
}

std::string fresh_name() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format(".norvel-{:016x}.tmp", random());
}

}  // namespace

Result<EntryStatus> entry_status(fs::path const& path, Lookup lookup) {
  auto fd = open_at(AT_FDCWD, path, O_PATH, lookup);
  if (!fd) {
    if (missing(fd.error().code)) return EntryStatus{};
    return fd.error();
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return os_error(errno);
  EntryStatus out;
  out.kind = S_ISREG(st.st_mode) ? EntryKind::Regular : S_ISDIR(st.st_mode) ? EntryKind::Directory : EntryKind::Other;
  out.size = static_cast<std::uint64_t>(st.st_size);
  return out;
}

Result<std::string> read_regular_file(fs::path const& path, Lookup lookup) {
  // Non-blocking, so opening a FIFO does not wait for its writer; the kind is checked before
  // anything is read.
  auto fd = open_at(AT_FDCWD, path, O_RDONLY | O_NONBLOCK | O_NOCTTY, lookup);
  if (!fd) return fd.error();
  auto st = regular_file_status(fd->get());
  if (!st) return st.error();
  std::string out;
  out.reserve(static_cast<std::size_t>(st->st_size));
  char chunk[64 * 1024];
  for (;;) {
    ssize_t const n = ::read(fd->get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

Result<int> open_for_reading(fs::path const& path, Lookup lookup, bool directory) {
  auto fd = open_at(AT_FDCWD, path, O_RDONLY | O_NONBLOCK | O_NOCTTY | (directory ? O_DIRECTORY : 0), lookup);
  if (!fd) return fd.error();
  if (!directory) {
    if (auto st = regular_file_status(fd->get()); !st) return st.error();
    // Reads of a regular file never wait; the flag only kept the open from doing so.
    if (::fcntl(fd->get(), F_SETFL, 0) != 0) return os_error(errno);
  }
  return fd->release();
}

Result<void> append_resolved_file(fs::path const& path, std::string_view bytes) {
  auto fd = open_at(AT_FDCWD, path, O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY, Lookup::NoLinks);
  if (!fd) return fd.error();
  if (auto st = regular_file_status(fd->get()); !st) return st.error();
  return write_all(fd->get(), bytes);
}

Result<void> replace_resolved_file(fs::path const& path, std::string_view bytes) {
  fs::path const name = path.filename();
  if (name.empty() || name == "." || name == "..") return os_error(EISDIR);
  auto dir = open_at(AT_FDCWD, path.parent_path(), O_PATH | O_DIRECTORY, Lookup::NoLinks);
  if (!dir) return dir.error();

  mode_t keep = 0;
  bool existed = false;
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return os_error(ELOOP);
    if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
    if (!S_ISREG(st.st_mode)) return fail(std::string(kNotRegularFile));
    existed = true;
    keep = st.st_mode & 0777;
    // The rename needs only the folder's permission; a file that may not be written stays refused.
    int const probe = ::openat(dir->get(), name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) return os_error(errno);
    ::close(probe);
  } else if (errno != ENOENT) {
    return os_error(errno);
  }

  std::string temp;
  int out = -1;
  for (int attempt = 0; attempt < 16 && out < 0; ++attempt) {
    temp = fresh_name();
    out = ::openat(dir->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (out < 0 && errno != EEXIST) return os_error(errno);
  }
  if (out < 0) return os_error(EEXIST);
  UniqueFd file(out);
  auto discard = [&](Error e) -> Result<void> {
    file.reset();
    ::unlinkat(dir->get(), temp.c_str(), 0);
    return e;
  };
  if (existed && ::fchmod(file.get(), keep) != 0) return discard(os_error(errno));
  if (auto w = write_all(file.get(), bytes); !w) return discard(w.error());
  if (::renameat(dir->get(), temp.c_str(), dir->get(), name.c_str()) != 0) return discard(os_error(errno));
  return ok();
}

Result<void> create_resolved_directories(fs::path const& path) {
  if (!path.is_absolute()) return os_error(EINVAL);
  auto dir = open_at(AT_FDCWD, path.root_path(), O_PATH | O_DIRECTORY, Lookup::NoLinks);
  if (!dir) return dir.error();
  for (auto const& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return os_error(EINVAL);  // a resolved path holds none
    int fd = ::openat(dir->get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(dir->get(), part.c_str(), 0777) != 0 && errno != EEXIST) return os_error(errno);
      fd = ::openat(dir->get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    // A link in the way is refused: with O_NOFOLLOW it is no folder (ENOTDIR).
    if (fd < 0) return os_error(errno);
    *dir = UniqueFd(fd);
  }
  return ok();
}

}  // namespace norvel::platform
