// Opened folders over the *at calls: names are looked up from the folder's descriptor, with
// O_NOFOLLOW where no link may be followed.
#include "platform/opened_folder.hpp"

#include "platform/large_pages.hpp"
#include "platform/linux/link_free_lookup.hpp"
#include "platform/linux/unique_fd.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace norvel::platform {
namespace fs = std::filesystem;

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// A folder that may be searched but not read still lets the names in it be looked up.
constexpr int kSearchOnlyFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// One name: a "/" in it would be a lookup of several names, each but the last free to follow a link.
bool single_name(char const* name) { return name[0] != '\0' && std::strchr(name, '/') == nullptr; }

int link_flag(Lookup lookup) { return lookup == Lookup::NoLinks ? O_NOFOLLOW : 0; }

FolderListing::Type type_of(mode_t mode) {
  if (S_ISREG(mode)) return FolderListing::Type::Regular;
  if (S_ISDIR(mode)) return FolderListing::Type::Directory;
  if (S_ISLNK(mode)) return FolderListing::Type::Link;
  return FolderListing::Type::Other;
}

}  // namespace

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      size_(std::exchange(other.size_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void ByteBuffer::release() noexcept {
  free_bytes(data_, capacity_);
  data_ = nullptr;
  capacity_ = size_ = 0;
}

void ByteBuffer::reserve(std::size_t bytes) {
  if (bytes <= capacity_) return;
  std::size_t const room = bytes >= kLargeBlock ? large_block_room(bytes) : bytes;
  auto* bigger = static_cast<char*>(allocate_bytes(room));
  std::copy_n(data_, size_, bigger);
  std::size_t const kept = size_;
  release();
  data_ = bigger;
  capacity_ = room;
  size_ = kept;
}

namespace {

Result<int> open_folder_at(int dir, char const* path, Lookup lookup, bool beneath, int flags) {
  if (lookup == Lookup::NoLinks) {
    auto fd = detail::open_without_links(dir, path, flags, 0, beneath);
    if (!fd) return fd.error();
    return fd->release();
  }
  int const fd = ::openat(dir, path, flags);
  if (fd < 0) return os_error(errno);
  return fd;
}

}  // namespace

Result<OpenedFolder> OpenedFolder::open_at(int dir, char const* path, Lookup lookup, bool beneath) {
  auto fd = open_folder_at(dir, path, lookup, beneath, kFolderFlags);
  if (fd) return OpenedFolder(*fd, true);
  if (fd.error().code != EACCES) return fd.error();
  fd = open_folder_at(dir, path, lookup, beneath, kSearchOnlyFlags);
  if (!fd) return fd.error();
  return OpenedFolder(*fd, false);
}

Result<OpenedFolder> OpenedFolder::open(fs::path const& path, Lookup lookup) {
  return open_at(AT_FDCWD, path.c_str(), lookup, false);
}

OpenedFolder::OpenedFolder(OpenedFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), listable_(other.listable_), listed_(other.listed_) {}

OpenedFolder& OpenedFolder::operator=(OpenedFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    listable_ = other.listable_;
    listed_ = other.listed_;
  }
  return *this;
}

OpenedFolder::~OpenedFolder() {
  if (fd_ >= 0) ::close(fd_);
}

Result<OpenedFolder> OpenedFolder::open_folder(std::string_view relative, Lookup lookup) const {
  std::string const path(relative);
  return open_at(fd_, path.c_str(), lookup, true);
}

Result<OpenedFolder> OpenedFolder::open_or_make_folder(char const* name) const {
  if (!single_name(name) || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return os_error(EINVAL);
  struct stat st {};
  if (::fstatat(fd_, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
    if (::unlinkat(fd_, name, 0) != 0 && errno != ENOENT) return os_error(errno);
  }
  if (::mkdirat(fd_, name, 0700) != 0 && errno != EEXIST) return os_error(errno);
  return open_at(fd_, name, Lookup::NoLinks, true);
}

Result<FileIdentity> OpenedFolder::identity() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return os_error(errno);
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Result<FolderListing> OpenedFolder::list() const {
  if (!listable_) return os_error(EACCES);
  if (listed_ && ::lseek(fd_, 0, SEEK_SET) < 0) return os_error(errno);
  listed_ = true;
  FolderListing out;
  alignas(8) char buffer[32 * 1024];
  for (;;) {
    ssize_t const n = ::getdents64(fd_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A listing that breaks off keeps what was read.
      if (out.entries.empty()) return os_error(errno);
      break;
    }
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      auto const* e = reinterpret_cast<dirent64 const*>(buffer + at);
      at += e->d_reclen;
      std::string_view const name(e->d_name);
      if (name == "." || name == "..") continue;
      FolderListing::Type type;
      switch (e->d_type) {
        case DT_REG: type = FolderListing::Type::Regular; break;
        case DT_DIR: type = FolderListing::Type::Directory; break;
        case DT_LNK: type = FolderListing::Type::Link; break;
        case DT_UNKNOWN: {
          // Some file systems leave the type to a status call.
          struct stat st {};
          type = ::fstatat(fd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? type_of(st.st_mode)
                                                                          : FolderListing::Type::Other;
          break;
        }
        default: type = FolderListing::Type::Other;
      }
      out.entries.push_back({static_cast<std::uint32_t>(out.names.size()), static_cast<std::uint32_t>(name.size()), type});
      out.names.append(name);
      out.names.push_back('\0');
    }
  }
  return out;
}

Result<EntryStatus> OpenedFolder::status(char const* name, Lookup lookup) const {
  if (!single_name(name)) return os_error(EINVAL);
  struct stat st {};
  if (::fstatat(fd_, name, &st, lookup == Lookup::NoLinks ? AT_SYMLINK_NOFOLLOW : 0) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return EntryStatus{};
    return os_error(errno);
  }
  if (S_ISLNK(st.st_mode)) return os_error(ELOOP);
  EntryStatus out;
  out.kind = S_ISREG(st.st_mode) ? EntryKind::Regular : S_ISDIR(st.st_mode) ? EntryKind::Directory : EntryKind::Other;
  out.size = static_cast<std::uint64_t>(st.st_size);
  return out;
}

Result<bool> OpenedFolder::read_file(char const* name, Lookup lookup, std::size_t max_bytes, ByteBuffer& into) const {
  if (!single_name(name)) return os_error(EINVAL);
  // Non-blocking, so opening a FIFO does not wait for its writer; the kind is checked before
  // anything is read, and reads of a regular file never wait anyway.
  int const raw = ::openat(fd_, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | link_flag(lookup));
  if (raw < 0) return os_error(errno);
  UniqueFd file(raw);
  auto st = detail::regular_file_status(file.get());
  if (!st) return st.error();
  into.size_ = 0;
  auto const said = static_cast<std::size_t>(st->st_size);
  // One byte more than the file is said to hold, so that a file that did not grow is read in one
  // call and one that did is noticed; never more than one byte past the limit.
  std::size_t want = std::min(std::max(said, std::size_t{4095}), max_bytes) + 1;
  for (;;) {
    if (into.capacity_ < want) into.reserve(std::max(want, std::min(into.capacity_ * 2, max_bytes + 1)));
    ssize_t const n = ::read(file.get(), into.data_ + into.size_, want - into.size_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    into.size_ += static_cast<std::size_t>(n);
    if (into.size_ > max_bytes) return false;
    // A short read of a regular file is its end once the file gave what it was said to hold;
    // before that it may only be the kernel's limit on one call (near 2 GiB).
    if (n == 0 || (into.size_ < want && into.size_ >= said)) return true;
    if (into.size_ < want) continue;
    want = std::min(want * 2, max_bytes + 1);
  }
}

Result<void> OpenedFolder::replace_file(char const* name, std::span<std::string_view const> pieces) const {
  if (!single_name(name) || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return os_error(EISDIR);
  struct stat st {};
  bool existed = false;
  if (::fstatat(fd_, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return os_error(ELOOP);
    if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
    if (!S_ISREG(st.st_mode)) return fail(std::string(kNotRegularFile));
    existed = true;
    // The rename needs only the folder's permission; a file that may not be written stays refused.
    int const probe = ::openat(fd_, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) return os_error(errno);
    ::close(probe);
  } else if (errno != ENOENT) {
    return os_error(errno);
  }
  return detail::replace_in_folder(fd_, name, pieces, existed ? &st : nullptr, nullptr);
}

}  // namespace norvel::platform
