// Linux side of file_lock.hpp: flock on a descriptor kept close-on-exec, so no child holds it.
#include "platform/file_lock.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace norvel::platform {

Result<std::optional<FileLock>> FileLock::try_take(std::filesystem::path const& file) {
  int const fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return os_error(errno);
  // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK, which comes back below as
  // an empty optional rather than an error.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::optional<FileLock>(FileLock(fd));
  // Saved first, because close may overwrite errno.
  int const why = errno;
  ::close(fd);
  if (why == EWOULDBLOCK) return std::optional<FileLock>();
  return os_error(why);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Closing lets go of the lock held so far; the source is left at -1, so its destructor closes
    // nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace norvel::platform
