/*
 * Controls cgroup v2 folders through directory descriptors: killing and listing their processes,
 * waiting until they are empty, using their interface files and removing them. Files are opened
 * relative to the caller's descriptor, which stays open. The functions share no state. The kernel
 * refuses to remove a cgroup that still has live processes, so ending a tree takes kill_all, then
 * wait_empty, then remove_tree.
 */
#include "platform/linux/tree/cgroup_ops.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace norvel::platform::cgroup_ops {

// The kernel kills the cgroups below this one too. Success means the kill was requested, not that
// the processes are gone.
int kill_all(int cgroup_fd) {
  int const fd = ::openat(cgroup_fd, "cgroup.kill", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ssize_t n;
  do {
    n = ::write(fd, "1", 1);
  } while (n < 0 && errno == EINTR);
  int const err = n == 1 ? 0 : errno;
  ::close(fd);
  return err;
}

bool wait_empty(int cgroup_fd, std::chrono::milliseconds limit) {
  int const fd = ::openat(cgroup_fd, "cgroup.events", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  auto const deadline = std::chrono::steady_clock::now() + limit;
  bool empty = false;
  for (;;) {
    std::array<char, 256> text{};
    // Reading from offset 0 gets the current state each round, without reopening the file.
    ssize_t const n = ::pread(fd, text.data(), text.size() - 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (std::string_view(text.data(), static_cast<std::size_t>(n)).find("populated 0") != std::string_view::npos) {
      empty = true;
      break;
    }
    // Checked after the read, so even a zero limit gets one look. With 250 ms left, the poll still
    // ends after 100 ms and the file is read again.
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // The file reports each change of its fields as a priority event.
    pollfd p{fd, POLLPRI, 0};
    (void)::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
  }
  ::close(fd);
  return empty;
}

// Appends to `out` without clearing it; a cgroup that cannot be opened adds nothing.
void procs(int cgroup_fd, std::vector<pid_t>& out) {
  int const fd = ::openat(cgroup_fd, "cgroup.procs", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    std::array<char, 4096> buffer{};
    // Kept across reads, since a number may straddle two buffers: "12" and then "34\n" gives 1234.
    // -1 means no digit seen yet.
    long value = -1;
    for (;;) {
      ssize_t const n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        char const c = buffer[static_cast<std::size_t>(i)];
        if (c >= '0' && c <= '9') {
          value = (value < 0 ? 0 : value * 10) + (c - '0');
        } else {
          if (value > 0) out.push_back(static_cast<pid_t>(value));
          value = -1;
        }
      }
    }
    if (value > 0) out.push_back(static_cast<pid_t>(value));
    ::close(fd);
  }
  // The tree's own processes may make cgroups below it.
  if (DIR* dir = ::fdopendir(::dup(cgroup_fd))) {
    while (dirent* d = ::readdir(dir)) {
      if (d->d_type != DT_DIR || !plain_name(d->d_name)) continue;
      int const sub = ::openat(cgroup_fd, d->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
      if (sub < 0) continue;
      procs(sub, out);
      ::close(sub);
    }
    ::closedir(dir);
  }
}

int write_file(int cgroup_fd, char const* name, char const* text) {
  int const fd = ::openat(cgroup_fd, name, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  std::size_t const size = std::strlen(text);
  ssize_t n;
  do {
    n = ::write(fd, text, size);
  } while (n < 0 && errno == EINTR);
  // A short write left errno unset, so it is reported as EIO.
  int const err = n == static_cast<ssize_t>(size) ? 0 : (n < 0 ? errno : EIO);
  ::close(fd);
  return err;
}

bool lists(int cgroup_fd, char const* name, char const* word) {
  int const fd = ::openat(cgroup_fd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<char, 512> text{};
  ssize_t const n = ::pread(fd, text.data(), text.size() - 1, 0);
  ::close(fd);
  if (n <= 0) return false;
  std::string_view rest(text.data(), static_cast<std::size_t>(n));
  std::string_view const wanted(word);
  while (!rest.empty()) {
    // Compares whole words, so "cpu" is not found in "cpuset memory".
    auto const end = rest.find_first_of(" \n");
    if (rest.substr(0, end) == wanted) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

bool plain_name(char const* name) {
  std::string_view const n(name);
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos;
}

// Goes depth first, because a cgroup with children cannot be removed. Failures below are ignored
// here: a child left behind makes the final unlinkat fail, and that error is returned.
int remove_tree(int parent_fd, char const* name) {
  if (!plain_name(name)) return EINVAL;
  int const fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno;
  // A cgroup folder holds only its interface files and the cgroups below it.
  if (DIR* dir = ::fdopendir(::dup(fd))) {
    while (dirent* d = ::readdir(dir)) {
      if (d->d_type != DT_DIR || !plain_name(d->d_name)) continue;
      (void)remove_tree(fd, d->d_name);
    }
    ::closedir(dir);
  }
  ::close(fd);
  return ::unlinkat(parent_fd, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace norvel::platform::cgroup_ops
