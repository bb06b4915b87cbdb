// A copy of a program in memory that nobody may read or change: the kernel runs a file its user
// cannot read without letting the user's other processes trace the process or open its memory
// (it is not dumpable), so a shell run from it cannot be driven by what it runs. Root reads every
// file, so for root the copy changes nothing. No dependencies, so that the sandbox's start helper
// shares it.
#pragma once

#include <cerrno>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace norvel::platform::pty_detail {

// The copy of `path`: a close-on-exec descriptor to run with execveat(fd, "", ..., AT_EMPTY_PATH)
// (or as /proc/self/fd/N), or -1 with errno set. Its content can no longer change, and its mode
// is execute-only.
inline int make_sealed_copy(char const* path) noexcept {
  int const source = ::open(path, O_RDONLY | O_CLOEXEC);
  if (source < 0) return -1;
  struct stat st {};
  if (::fstat(source, &st) != 0 || !S_ISREG(st.st_mode)) {
    int const err = S_ISREG(st.st_mode) ? errno : EACCES;
    ::close(source);
    errno = err;
    return -1;
  }
  constexpr unsigned kAllowExec =
      0x0010U;  // MFD_EXEC: runnable even where memfds are not by default
  int copy = static_cast<int>(
      ::syscall(SYS_memfd_create, "norvel-program", MFD_CLOEXEC | MFD_ALLOW_SEALING | kAllowExec));
  if (copy < 0 && errno == EINVAL)
    copy = static_cast<int>(
        ::syscall(SYS_memfd_create, "norvel-program", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (copy < 0) {
    int const err = errno;
    ::close(source);
    errno = err;
    return -1;
  }
  off_t offset = 0;
  bool copied = true;
  while (offset < st.st_size) {
    ssize_t const n =
        ::sendfile(copy, source, &offset, static_cast<std::size_t>(st.st_size - offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      copied = false;
      if (n == 0) errno = EIO;
      break;
    }
  }
  int const err = errno;
  ::close(source);
  if (!copied ||
      ::fcntl(copy, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0 ||
      ::fchmod(copy, S_IXUSR) != 0) {
    int const failed = copied ? errno : err;
    ::close(copy);
    errno = failed;
    return -1;
  }
  return copy;
}

}  // namespace norvel::platform::pty_detail
