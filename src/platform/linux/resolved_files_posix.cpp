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

namespace {

// The folder of a resolved path, opened without following a link, and the final name in it.
struct FolderAndName {
  UniqueFd dir;
  fs::path name;
};

Result<FolderAndName> open_folder_of(fs::path const& path) {
  fs::path name = path.filename();
  // "name/" asks for a folder; the kernel refuses to make or write a file under it.
  if (name.empty() || name == "." || name == "..") return os_error(EISDIR);
  auto dir = open_at(AT_FDCWD, path.parent_path(), O_PATH | O_DIRECTORY, Lookup::NoLinks);
  if (!dir) return dir.error();
  return FolderAndName{std::move(*dir), std::move(name)};
}

// Puts `bytes` under `name` in `dir` through a fresh sibling renamed over it. `existing` is the
// status of what stands there now (its permission bits are kept); `expected`, when given, is
// the file the caller read, and the rename is given up if another one stands under the name
// by then.
Result<void> replace_in_folder(int dir, fs::path const& name, std::string_view bytes, struct stat const* existing,
                               struct stat const* expected) {
  std::string temp;
  int out = -1;
  for (int attempt = 0; attempt < 16 && out < 0; ++attempt) {
    temp = fresh_name();
    out = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (out < 0 && errno != EEXIST) return os_error(errno);
  }
  if (out < 0) return os_error(EEXIST);
  UniqueFd file(out);
  auto discard = [&](Error e) -> Result<void> {
    file.reset();
    ::unlinkat(dir, temp.c_str(), 0);
    return e;
  };
  if (existing != nullptr && ::fchmod(file.get(), existing->st_mode & 0777) != 0) return discard(os_error(errno));
  if (auto w = write_all(file.get(), bytes); !w) return discard(w.error());
  if (expected != nullptr) {
    struct stat now {};
    if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return discard(os_error(errno));
    if (now.st_dev != expected->st_dev || now.st_ino != expected->st_ino) return discard(os_error(EAGAIN));
  }
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) return discard(os_error(errno));
  return ok();
}

Result<std::string> read_all_at(int fd, std::size_t size_hint) {
  std::string out;
  out.resize(size_hint);
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) out.resize(out.size() + 64 * 1024);
    ssize_t const n = ::pread(fd, out.data() + have, out.size() - have, static_cast<off_t>(have));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return out;
}

}  // namespace

Result<void> append_resolved_file(fs::path const& path, std::string_view bytes) {
  auto at = open_folder_of(path);
  if (!at) return at.error();
  int const fd = ::openat(at->dir.get(), at->name.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  UniqueFd file(fd);
  auto st = regular_file_status(file.get());
  if (!st) return st.error();
  if (st->st_nlink <= 1) return write_all(file.get(), bytes);
  // Another name of this file may lie anywhere, outside the folders the caller was held to as
  // well; appending in place would change what that name holds. The grown content takes this
  // name's place instead, and the other names keep what they had.
  auto content = read_all_at(file.get(), static_cast<std::size_t>(st->st_size));
  if (!content) return content.error();
  content->append(bytes);
  return replace_in_folder(at->dir.get(), at->name, *content, &*st, &*st);
}

Result<void> replace_resolved_file(fs::path const& path, std::string_view bytes) {
  auto at = open_folder_of(path);
  if (!at) return at.error();
  struct stat st {};
  bool existed = false;
  if (::fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return os_error(ELOOP);
    if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
    if (!S_ISREG(st.st_mode)) return fail(std::string(kNotRegularFile));
    existed = true;
    // The rename needs only the folder's permission; a file that may not be written stays refused.
    int const probe = ::openat(at->dir.get(), at->name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) return os_error(errno);
    ::close(probe);
  } else if (errno != ENOENT) {
    return os_error(errno);
  }
  return replace_in_folder(at->dir.get(), at->name, bytes, existed ? &st : nullptr, nullptr);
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
