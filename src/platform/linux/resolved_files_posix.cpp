// Lookups that refuse links go through openat2 with RESOLVE_NO_SYMLINKS, or a walk of O_NOFOLLOW
// opens where the kernel lacks it; names inside an opened folder through the *at calls with
// O_NOFOLLOW.
#include "platform/resolved_files.hpp"

#include "platform/linux/link_free_lookup.hpp"
#include "platform/linux/unique_fd.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <random>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace norvel::platform {
namespace fs = std::filesystem;

namespace {

// Cleared for good once the kernel answers that it has no openat2.
std::atomic<bool> g_single_call{true};
std::atomic<bool> g_single_call_allowed{true};

}  // namespace

void set_single_call_lookups(bool allowed) { g_single_call_allowed.store(allowed); }

namespace detail {
namespace {

// The error openat2 gives for a link met along the path; the walk sees ENOTDIR where a link
// stands in for a folder.
int link_or(int dir, char const* name, int err) {
  struct stat st {};
  if (err == ENOTDIR && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
  return err;
}

Result<UniqueFd> walk_without_links(int dir, char const* path, int flags, mode_t mode, bool beneath) {
  std::string_view const text(path);
  if (text.empty()) return os_error(ENOENT);
  UniqueFd owned;
  int at = dir;
  if (text.front() == '/') {
    if (beneath) return os_error(EXDEV);
    int const root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return os_error(errno);
    owned = UniqueFd(root);
    at = root;
  }
  std::vector<std::string> names;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t const slash = text.find('/', i);
    std::size_t const end = slash == std::string_view::npos ? text.size() : slash;
    std::string_view const name = text.substr(i, end - i);
    if (!name.empty() && name != ".") names.emplace_back(name);
    i = end + 1;
  }
  // "name/" asks for a folder, as it does of the kernel.
  bool const wants_folder = text.back() == '/' || text.ends_with("/.");
  int depth = 0;
  for (std::size_t k = 0; k + 1 < names.size(); ++k) {
    if (names[k] == "..") {
      if (beneath && depth == 0) return os_error(EXDEV);
      --depth;
    } else {
      ++depth;
    }
    int const next = ::openat(at, names[k].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return os_error(link_or(at, names[k].c_str(), errno));
    owned = UniqueFd(next);
    at = next;
  }
  char const* last = names.empty() ? "." : names.back().c_str();
  if (!names.empty() && names.back() == ".." && beneath && depth == 0) return os_error(EXDEV);
  int const final_flags = flags | O_NOFOLLOW | O_CLOEXEC | (wants_folder ? O_DIRECTORY : 0);
  int const fd = ::openat(at, last, final_flags, mode);
  if (fd < 0) return os_error(link_or(at, last, errno));
  UniqueFd out(fd);
  if ((flags & O_PATH) != 0) {
    // O_PATH with O_NOFOLLOW opens the link itself instead of failing.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return os_error(errno);
    if (S_ISLNK(st.st_mode)) return os_error(ELOOP);
  }
  return out;
}

}  // namespace

Result<UniqueFd> open_without_links(int dir, char const* path, int flags, mode_t mode, bool beneath) {
  flags |= O_CLOEXEC;
  if (g_single_call.load(std::memory_order_relaxed) && g_single_call_allowed.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | (beneath ? RESOLVE_BENEATH : 0);
    int fd = -1;
    do {
      fd = static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof how));
    } while (fd < 0 && errno == EAGAIN);  // a rename elsewhere raced the lookup
    if (fd >= 0) return UniqueFd(fd);
    if (errno != ENOSYS) return os_error(errno);
    g_single_call.store(false);  // a kernel before 5.6, or a filter that hides the call
  }
  return walk_without_links(dir, path, flags, mode, beneath);
}

Result<struct stat> regular_file_status(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error(errno);
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return fail(std::string(kNotRegularFile));
  return st;
}

}  // namespace detail

namespace {

using detail::regular_file_status;

Result<UniqueFd> open_at(int dir, fs::path const& path, int flags, Lookup lookup, mode_t mode = 0) {
  if (lookup == Lookup::NoLinks) return detail::open_without_links(dir, path.c_str(), flags, mode);
  int const fd = ::openat(dir, path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return os_error(errno);
  return UniqueFd(fd);
}

bool missing(int err) { return err == ENOENT || err == ENOTDIR; }

std::string fresh_name() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format(".norvel-{:016x}.tmp", random());
}

Result<void> write_all(int fd, std::span<std::string_view const> pieces) {
  std::vector<iovec> left;
  left.reserve(pieces.size());
  for (auto const& p : pieces)
    if (!p.empty()) left.push_back({const_cast<char*>(p.data()), p.size()});
  std::size_t first = 0;
  while (first < left.size()) {
    int const count = static_cast<int>(std::min<std::size_t>(left.size() - first, IOV_MAX));
    ssize_t n = ::writev(fd, left.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    // Past the pieces written whole, then into the one written in part.
    while (first < left.size() && static_cast<std::size_t>(n) >= left[first].iov_len) {
      n -= static_cast<ssize_t>(left[first].iov_len);
      ++first;
    }
    if (first < left.size()) {
      left[first].iov_base = static_cast<char*>(left[first].iov_base) + n;
      left[first].iov_len -= static_cast<std::size_t>(n);
    }
  }
  return ok();
}

Result<void> write_all(int fd, std::string_view bytes) { return write_all(fd, std::span<std::string_view const>(&bytes, 1)); }

// One read, tried again when a signal cut it short; 0 at the end of the file.
Result<std::size_t> read_some(int fd, char* into, std::size_t most) {
  for (;;) {
    ssize_t const n = ::read(fd, into, most);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_error(errno);
  }
}

// Reads from the descriptor's position into `out` after the `have` bytes it holds: to the end,
// or only until `out` is full when `grow` is false.
Result<void> read_into(int fd, std::string& out, std::size_t have, bool grow) {
  for (;;) {
    if (have == out.size()) {
      if (!grow) break;
      out.resize(out.size() * 2);
    }
    auto n = read_some(fd, out.data() + have, out.size() - have);
    if (!n) return n.error();
    if (*n == 0) break;
    have += *n;
  }
  out.resize(have);
  return ok();
}

// Reads from the descriptor's position to the end into `out`, after the `have` bytes it holds.
Result<void> read_rest(int fd, std::string& out, std::size_t have, std::size_t size_hint) {
  // One byte more than the file is said to hold, so a file that did not grow is read in one call.
  out.resize(std::max(have + size_hint + 1, have + std::size_t{4096}));
  return read_into(fd, out, have, true);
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
  if (auto r = read_rest(fd->get(), out, 0, static_cast<std::size_t>(st->st_size)); !r) return r.error();
  return out;
}

Result<std::optional<std::string>> read_regular_file_within(fs::path const& path, Lookup lookup,
                                                            std::size_t max_bytes) {
  auto fd = open_at(AT_FDCWD, path, O_RDONLY | O_NONBLOCK | O_NOCTTY, lookup);
  if (!fd) return fd.error();
  auto st = regular_file_status(fd->get());
  if (!st) return st.error();
  auto const said = static_cast<std::uint64_t>(st->st_size);
  if (said > max_bytes) return std::optional<std::string>();
  // Room for what the file says it holds and one byte more, so growth is seen; then, only while
  // it keeps filling the room, twice as much, never past one byte over the limit.
  std::size_t room =
      static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(said, 4095), max_bytes)) + 1;
  std::string out(room, '\0');
  std::size_t have = 0;
  for (;;) {
    if (auto r = read_into(fd->get(), out, have, false); !r) return r.error();
    have = out.size();
    if (have > max_bytes) return std::optional<std::string>();
    if (have < room) return std::optional<std::string>(std::move(out));  // the end came first
    room = std::min(room * 2, max_bytes + 1);
    out.resize(room);
  }
}

Result<std::string> read_regular_file_head(fs::path const& path, Lookup lookup, std::size_t max_bytes) {
  auto fd = open_at(AT_FDCWD, path, O_RDONLY | O_NONBLOCK | O_NOCTTY, lookup);
  if (!fd) return fd.error();
  auto st = regular_file_status(fd->get());
  if (!st) return st.error();
  std::string head(max_bytes, '\0');
  if (auto r = read_into(fd->get(), head, 0, false); !r) return r.error();
  return head;
}

Result<std::string> read_regular_file(fs::path const& path, Lookup lookup, std::size_t head_bytes,
                                      FileHeadCallback const& on_head) {
  auto fd = open_at(AT_FDCWD, path, O_RDONLY | O_NONBLOCK | O_NOCTTY, lookup);
  if (!fd) return fd.error();
  auto st = regular_file_status(fd->get());
  if (!st) return st.error();
  auto const size = static_cast<std::uint64_t>(st->st_size);
  std::string head(static_cast<std::size_t>(std::min<std::uint64_t>(head_bytes, size)), '\0');
  if (auto r = read_into(fd->get(), head, 0, false); !r) return r.error();
  std::size_t const have = head.size();
  on_head(head, size);
  std::string out = std::move(head);
  std::size_t const rest = size > have ? static_cast<std::size_t>(size - have) : 0;
  if (auto r = read_rest(fd->get(), out, have, rest); !r) return r.error();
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

}  // namespace

namespace detail {

namespace {

// Everything `from` holds, from its start, written at `to`'s position: by the kernel where the
// file systems let it, else in pieces of 1 MiB.
Result<void> copy_contents(int from, int to) {
  off_t at = 0;
  for (;;) {
    ssize_t const n = ::copy_file_range(from, &at, to, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) return ok();
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return os_error(errno);
    break;
  }
  std::vector<char> piece(std::size_t{1} << 20);
  for (;;) {
    ssize_t const n = ::pread(from, piece.data(), piece.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    if (n == 0) return ok();
    if (auto w = write_all(to, std::string_view(piece.data(), static_cast<std::size_t>(n))); !w) return w.error();
    at += n;
  }
}

}  // namespace

Result<void> replace_in_folder(int dir, char const* name, std::span<std::string_view const> pieces,
                               struct stat const* existing, struct stat const* expected) {
  return replace_in_folder(dir, name, -1, pieces, existing, expected);
}

Result<void> replace_in_folder(int dir, char const* name, int copy_first, std::span<std::string_view const> pieces,
                               struct stat const* existing, struct stat const* expected) {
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
  if (copy_first >= 0)
    if (auto c = copy_contents(copy_first, file.get()); !c) return discard(c.error());
  if (auto w = write_all(file.get(), pieces); !w) return discard(w.error());
  if (expected != nullptr) {
    struct stat now {};
    if (::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) != 0) return discard(os_error(errno));
    if (now.st_dev != expected->st_dev || now.st_ino != expected->st_ino) return discard(os_error(EAGAIN));
  }
  if (::renameat(dir, temp.c_str(), dir, name) != 0) return discard(os_error(errno));
  return ok();
}

}  // namespace detail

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
  // well; appending in place would change what that name holds. A grown copy takes this name's
  // place instead, and the other names keep what they had.
  return detail::replace_in_folder(at->dir.get(), at->name.c_str(), file.get(),
                                   std::span<std::string_view const>(&bytes, 1), &*st, &*st);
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
  return detail::replace_in_folder(at->dir.get(), at->name.c_str(), std::span<std::string_view const>(&bytes, 1),
                                   existed ? &st : nullptr, nullptr);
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
