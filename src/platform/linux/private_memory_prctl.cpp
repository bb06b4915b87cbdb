/*
 * Clears the process's dumpable flag, which stops core dumps and unprivileged ptrace attaches.
 */
#include "platform/private_memory.hpp"

#include <cerrno>

#include <sys/prctl.h>

namespace norvel::platform {

Result<void> keep_memory_private() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return os_error(errno);
  return ok();
}

}  // namespace norvel::platform
