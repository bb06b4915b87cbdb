// The sandbox's start helper. It runs first inside the sandbox's mount namespace, where the
// outer confinement could not be applied yet (a process under Landlock may not set up mounts):
// it completes the rule set with the folders that exist only in this namespace (its own /proc,
// terminal devices and /tmp), enforces it on itself together with a filter that denies tracing
// and typing into terminals (trace_filter.hpp), and runs the program in its place.
//
//   norvel-sandbox-exec RULESET_FD STATUS_FD BOUND_FD [--links=FD] [--channel=FD] PROGRAM [ARG...]
//
// BOUND_FD holds what the caller found at each path it had bound in: "DEV INO PATH" records, each
// ended by NUL. A path that shows another folder now was swapped while bubblewrap set the view
// up, and nothing is started. The records of --links name links the program must not change: each
// is bound onto itself (a mount point cannot be renamed or removed), once it is seen to be the
// link the caller walked; then the capabilities that took are left behind (leave_capabilities).
// The status descriptor gets one HelperStatus record; every descriptor above the standard ones
// is closed before the program runs, but the program's channel: the helper, which the program is
// about to replace, sends that channel's first datagram, so the program is known as its sender.
#include "platform/linux/sandbox/landlock_rights.hpp"
#include "platform/linux/sandbox/trace_filter.hpp"
#include "platform/linux/terminal/child_channel.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <linux/capability.h>
#include <linux/mount.h>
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

// Calls `each(record)` for every NUL-ended record of `fd`, in order; the records stay where they
// are until the next call. Reports and ends on one that is not ended.
template <typename Each>
void read_records(int fd, int status_fd, Each each) {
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
    char const* record = buffer + at;
    std::size_t const length = ::strnlen(record, size - at);
    if (at + length >= size) report(status_fd, 4, EINVAL);  // not ended by NUL
    at += length + 1;
    each(record);
  }
}

// "DEV INO PATH": the path, with the identity in `dev` and `ino`.
char const* parse_identity(char const* record, dev_t& dev, ino_t& ino, int status_fd) {
  char* end = nullptr;
  dev = static_cast<dev_t>(std::strtoull(record, &end, 10));
  if (*end != ' ') report(status_fd, 4, EINVAL);
  ino = static_cast<ino_t>(std::strtoull(end + 1, &end, 10));
  if (*end != ' ') report(status_fd, 4, EINVAL);
  return end + 1;
}

// Stats each bound path; reports and ends at the first that does not match.
void check_bound(int fd, int status_fd) {
  read_records(fd, status_fd, [status_fd](char const* record) {
    dev_t dev = 0;
    ino_t ino = 0;
    char const* path = parse_identity(record, dev, ino, status_fd);
    struct stat st {};
    if (::stat(path, &st) != 0) report(status_fd, 5, errno);
    if (st.st_dev != dev || st.st_ino != ino) report(status_fd, kReplacedStep, 0);
  });
}

// Whether `fd` (or `path` in it) is the link with this identity leading to `target`.
bool same_link(int fd, char const* path, dev_t dev, ino_t ino, char const* target) {
  struct stat st {};
  if (::fstatat(fd, path, &st, AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH) != 0 || !S_ISLNK(st.st_mode) ||
      st.st_dev != dev || st.st_ino != ino)
    return false;
  static char read_target[1 << 16];
  ssize_t const n = ::readlinkat(fd, path, read_target, sizeof read_target);
  return n >= 0 && static_cast<std::size_t>(n) == std::strlen(target) &&
         std::memcmp(read_target, target, static_cast<std::size_t>(n)) == 0;
}

// Binds one link onto itself: the copy of the link's mount taken, it is checked to be the walked
// link before it goes in its place, and the path is checked to show it afterwards.
void pin_link(char const* path, dev_t dev, ino_t ino, char const* target, int status_fd) {
  int const tree = static_cast<int>(
      ::syscall(SYS_open_tree, AT_FDCWD, path, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_SYMLINK_NOFOLLOW));
  if (tree < 0) report(status_fd, errno == ENOENT ? kLinkReplacedStep : kLinkTreeStep, errno);
  if (!same_link(tree, "", dev, ino, target)) report(status_fd, kLinkReplacedStep, 0);
  if (::syscall(SYS_move_mount, tree, "", AT_FDCWD, path, MOVE_MOUNT_F_EMPTY_PATH) != 0)
    report(status_fd, kLinkMountStep, errno);
  ::close(tree);
  if (!same_link(AT_FDCWD, path, dev, ino, target)) report(status_fd, kLinkReplacedStep, 0);
}

// The records come in pairs: the link's "DEV INO PATH", then its target.
void pin_links(int fd, int status_fd) {
  char const* path = nullptr;
  dev_t dev = 0;
  ino_t ino = 0;
  read_records(fd, status_fd, [&](char const* record) {
    if (!path) {
      path = parse_identity(record, dev, ino, status_fd);
      return;
    }
    pin_link(path, dev, ino, record, status_fd);
    path = nullptr;
  });
  if (path) report(status_fd, 4, EINVAL);
}

bool write_text(char const* path, char const* text) {
  int const fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t const size = std::strlen(text);
  bool const written = ::write(fd, text, size) == static_cast<ssize_t>(size);
  int const err = errno;
  ::close(fd);
  errno = err;
  return written;
}

// The id the first line of a map ("INSIDE OUTSIDE COUNT") gives the inside id 0, or -1.
long outside_id(char const* map_path) {
  int const fd = ::open(map_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[128] = {};
  ssize_t const n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  unsigned long inside = 0, outside = 0, count = 0;
  if (n <= 0 || std::sscanf(text, "%lu %lu %lu", &inside, &outside, &count) != 3 || inside != 0 || count < 1)
    return -1;
  return static_cast<long>(outside);
}

// Leaves the capabilities that bound the links behind, as bubblewrap does for a sandbox without
// links: no further user namespace may be made below this one, the rest runs in a user namespace
// of its own as the user and group the root of this one stands for, and every capability there
// is let go.
void leave_capabilities(int status_fd) {
  if (!write_text("/proc/sys/user/max_user_namespaces", "1")) report(status_fd, kNamespaceLimitStep, errno);
  long const uid = outside_id("/proc/self/uid_map");
  long const gid = outside_id("/proc/self/gid_map");
  if (uid < 0 || gid < 0 || ::getuid() != 0 || ::getgid() != 0) report(status_fd, kIdentityMapStep, EINVAL);
  if (::unshare(CLONE_NEWUSER) != 0) report(status_fd, kUnshareStep, errno);
  char map[64];
  std::snprintf(map, sizeof map, "%ld 0 1\n", uid);
  if (!write_text("/proc/self/uid_map", map)) report(status_fd, kIdentityMapStep, errno);
  if (!write_text("/proc/self/setgroups", "deny")) report(status_fd, kIdentityMapStep, errno);
  std::snprintf(map, sizeof map, "%ld 0 1\n", gid);
  if (!write_text("/proc/self/gid_map", map)) report(status_fd, kIdentityMapStep, errno);
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) report(status_fd, kCapabilitiesStep, errno);
  for (int cap = 0; ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap)
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) report(status_fd, kCapabilitiesStep, errno);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capset, &header, data) != 0) report(status_fd, kCapabilitiesStep, errno);
  if (::syscall(SYS_capget, &header, data) != 0) report(status_fd, kCapabilitiesStep, errno);
  for (auto const& d : data)
    if (d.effective != 0 || d.permitted != 0 || d.inheritable != 0) report(status_fd, kCapabilitiesStep, EPERM);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 127;
  int const ruleset = parse_fd(argv[1]);
  int const status_fd = parse_fd(argv[2]);
  int const bound_fd = parse_fd(argv[3]);
  if (ruleset < 0 || status_fd < 0 || bound_fd < 0) return 127;
  char** program = argv + 4;
  char** const args_end = argv + argc;
  int links = -1;
  int channel = -1;
  constexpr char kLinksFlag[] = "--links=";
  constexpr char kChannelFlag[] = "--channel=";
  if (program < args_end && std::strncmp(program[0], kLinksFlag, sizeof kLinksFlag - 1) == 0) {
    links = parse_fd(program[0] + sizeof kLinksFlag - 1);
    if (links < 0) return 127;
    ++program;
  }
  if (program < args_end && std::strncmp(program[0], kChannelFlag, sizeof kChannelFlag - 1) == 0) {
    channel = parse_fd(program[0] + sizeof kChannelFlag - 1);
    if (channel < 0) return 127;
    ++program;
  }
  if (program >= args_end) return 127;
  check_bound(bound_fd, status_fd);
  if (links >= 0) {
    pin_links(links, status_fd);
    leave_capabilities(status_fd);
  }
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
