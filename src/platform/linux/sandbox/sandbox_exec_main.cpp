// The sandbox's start helper. It runs first inside the sandbox's mount namespace, where the
// outer confinement could not be applied yet (a process under Landlock may not set up mounts):
// it completes the rule set with the folders that exist only in this namespace (its own /proc,
// terminal devices and /tmp), enforces it on itself together with a filter that denies tracing
// and typing into terminals (trace_filter.hpp), and runs the program in its place.
//
//   norvel-sandbox-exec RULESET_FD STATUS_FD BOUND_FD [--channel=FD] PROGRAM [ARG...]
//
// BOUND_FD holds what the caller found at each path it had bound in: "DEV INO PATH" records, each
// ended by NUL. A path that shows another folder now was swapped while bubblewrap set the view
// up, and nothing is started. The status descriptor gets one HelperStatus record; every
// descriptor above the standard ones is closed before the program runs, but the program's
// channel: the helper, which the program is about to replace, sends that channel's first
// datagram, so the program is known as its sender.
#include "platform/linux/sandbox/landlock_rights.hpp"
#include "platform/linux/sandbox/trace_filter.hpp"
#include "platform/linux/terminal/child_channel.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace norvel::platform::landlock;

// execveat's flag that runs every check of an exec without the exec (Linux 6.14).
constexpr int kExecveCheck = 0x10000;

int parse_fd(char const* text) {
  char* end = nullptr;
  long const v = std::strtol(text, &end, 10);
  return end != text && *end == '\0' && v > 2 && v < 1 << 20 ? static_cast<int>(v) : -1;
}

[[noreturn]] void report(int status_fd, int step, int err) {
  HelperStatus const s{step, err};
  (void)!::write(status_fd, &s, sizeof s);
  _exit(127);
}

bool add_rule(int ruleset, char const* path, std::uint64_t rights) {
  int const fd = ::open(path, O_PATH | O_CLOEXEC);
  if (fd < 0) return true;  // nothing there to allow
  landlock_path_beneath_attr attr{};
  attr.allowed_access = rights;
  attr.parent_fd = fd;
  bool const added = ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &attr, 0) == 0;
  int const err = errno;
  ::close(fd);
  errno = err;
  return added;
}

// Reads the records and stats each path; reports and ends at the first that does not match.
void check_bound(int fd, int status_fd) {
  static char buffer[1 << 20];
  std::size_t size = 0;
  for (;;) {
    ssize_t const n = ::read(fd, buffer + size, sizeof buffer - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) report(status_fd, 4, errno);
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
    if (size == sizeof buffer) report(status_fd, 4, EFBIG);
  }
  ::close(fd);
  for (std::size_t at = 0; at < size;) {
    char* record = buffer + at;
    std::size_t const length = ::strnlen(record, size - at);
    if (at + length >= size) report(status_fd, 4, EINVAL);  // not ended by NUL
    at += length + 1;
    char* end = nullptr;
    unsigned long long const dev = std::strtoull(record, &end, 10);
    if (*end != ' ') report(status_fd, 4, EINVAL);
    unsigned long long const ino = std::strtoull(end + 1, &end, 10);
    if (*end != ' ') report(status_fd, 4, EINVAL);
    struct stat st {};
    if (::stat(end + 1, &st) != 0) report(status_fd, 5, errno);
    if (st.st_dev != dev || st.st_ino != ino) report(status_fd, kReplacedStep, 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 127;
  int const ruleset = parse_fd(argv[1]);
  int const status_fd = parse_fd(argv[2]);
  int const bound_fd = parse_fd(argv[3]);
  if (ruleset < 0 || status_fd < 0 || bound_fd < 0) return 127;
  char** program = argv + 4;
  int channel = -1;
  constexpr char kChannelFlag[] = "--channel=";
  if (std::strncmp(program[0], kChannelFlag, sizeof kChannelFlag - 1) == 0) {
    channel = parse_fd(program[0] + sizeof kChannelFlag - 1);
    if (channel < 0 || argc < 6) return 127;
    ++program;
  }
  check_bound(bound_fd, status_fd);
  long const version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  int const abi = version < 0 ? 0 : static_cast<int>(version);
  // This namespace's own mounts: the inode-bound rules made outside do not reach them.
  if (!add_rule(ruleset, "/proc", kRead) || !add_rule(ruleset, "/dev/pts", device_rights(abi)) ||
      !add_rule(ruleset, "/tmp", kRead | write_rights(abi) | kExecute))
    report(status_fd, 0, errno);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) report(status_fd, 1, errno);
  if (::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) report(status_fd, 2, errno);
  if (int const err = norvel::platform::trace_filter::deny_tracing(); err != 0)
    report(status_fd, kTraceFilterStep, err);
  // A program that is not there, or not one to run under these rules, is told now, while the
  // caller still waits; kernels without the exec check get the plain permission test.
  if (::syscall(SYS_execveat, AT_FDCWD, program[0], program, environ, kExecveCheck) != 0) {
    if (errno != EINVAL) report(status_fd, 3, errno);
    if (::access(program[0], X_OK) != 0) report(status_fd, 3, errno);
  }
  HelperStatus const ready{-1, 0};
  (void)!::write(status_fd, &ready, sizeof ready);
  // Until now errors went to whoever started the sandbox; the program's go to its terminal.
  if (::dup2(STDOUT_FILENO, STDERR_FILENO) < 0) _exit(127);
  if (channel >= 0) {
    using norvel::platform::pty_detail::kChannelHello;
    if (::send(channel, kChannelHello.data(), kChannelHello.size(), MSG_NOSIGNAL) < 0) _exit(127);
    if (channel > 3) ::close_range(3, static_cast<unsigned>(channel - 1), 0);
    ::close_range(static_cast<unsigned>(channel + 1), ~0U, 0);
  } else {
    ::close_range(3, ~0U, 0);
  }
  ::execve(program[0], program, environ);
  _exit(127);
}
