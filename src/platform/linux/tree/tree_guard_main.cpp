// The tree guard. The program starts one and keeps the other end of the guard's standard input,
// a packet socket; it registers every process tree it makes there. When the program has ended
// however it ended (SIGKILL included), seen by its process's end or by that end closing, the
// guard ends every tree still registered and removes their cgroups, then the folder that held
// them.
//
//   norvel-tree-guard FOLDER OWNER    FOLDER: where the trees' cgroups are, or "-" for none;
//                                     OWNER: the program's process
//
// It ignores the signals a terminal or a polite kill sends: only SIGKILL ends it early, and the
// program starts another one then.
#include "platform/linux/tree/cgroup_ops.hpp"
#include "platform/linux/tree/guard_protocol.hpp"
#include "platform/linux/tree/tree_scan.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using namespace norvel::platform;
using namespace std::chrono_literals;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1, SIGUSR2})
    (void)sigaction(sig, &ignore, nullptr);

  std::set<std::string> cgroups;
  std::set<std::pair<pid_t, unsigned long long>> roots;
  // A process that was forked from the program before the guard's socket was made closed (a
  // tree's keeper, on its way to closing what it inherited) may hold the socket still: the
  // program's own end is watched as well.
  pid_t const owner = static_cast<pid_t>(std::strtol(argv[2], nullptr, 10));
  int const owner_fd = static_cast<int>(::syscall(SYS_pidfd_open, owner, 0));
  // Ended already (a guard may first run after the program it guards has gone): what it sent
  // before still counts, and is read without waiting.
  bool owner_ended = owner_fd < 0 ? errno == ESRCH : ::getppid() != owner;
  char message[guard_protocol::kMaxMessage + 1];
  for (;;) {
    if (!owner_ended && owner_fd >= 0) {
      pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {owner_fd, POLLIN, 0}};
      if (::poll(watched, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if ((watched[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        owner_ended = true;
        continue;
      }
    }
    ssize_t const n = ::recv(STDIN_FILENO, message, guard_protocol::kMaxMessage, owner_ended ? MSG_DONTWAIT : 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the program has ended, and everything it sent has been read
    message[n] = '\0';
    std::string const text(message + 1, static_cast<std::size_t>(n - 1));
    bool const room = cgroups.size() + roots.size() < guard_protocol::kMaxTrees;
    switch (message[0]) {
      case guard_protocol::kAddCgroup:
        if (room && cgroup_ops::plain_name(text.c_str())) cgroups.insert(text);
        break;
      case guard_protocol::kDropCgroup:
        cgroups.erase(text);
        break;
      case guard_protocol::kAddRoot:
      case guard_protocol::kDropRoot: {
        char* end = nullptr;
        long const pid = std::strtol(text.c_str(), &end, 10);
        if (end == text.c_str() || *end != ' ' || pid <= 1) break;
        char const* const at = end + 1;
        unsigned long long const start = std::strtoull(at, &end, 10);
        if (end == at || *end != '\0') break;
        std::pair<pid_t, unsigned long long> const root{static_cast<pid_t>(pid), start};
        if (message[0] == guard_protocol::kDropRoot)
          roots.erase(root);
        else if (room)
          roots.insert(root);
        break;
      }
      default:
        break;
    }
  }

  std::string const folder_path = argv[1];
  int const folder = folder_path == "-" ? -1 : ::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    for (auto const& name : cgroups) {
      int const fd = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) continue;
      (void)cgroup_ops::kill_all(fd);
      (void)tree_scan::kill_tree(tree_scan::Seeds{.cgroup_fd = fd});
      ::close(fd);
    }
  }
  for (auto const& [pid, start] : roots) {
    // A keeper still running is the one registered only when it started then; a number that names
    // another process now was given again, so its session is that process's too. No process with
    // the number: the keeper is gone, and its session's number cannot be given again while
    // anything is left in it.
    tree_scan::Proc now;
    bool const running = tree_scan::read_proc(pid, now);
    if (running && now.start != start) continue;
    (void)tree_scan::kill_tree(tree_scan::Seeds{.root = running ? pid : -1, .session = pid});
  }
  if (folder >= 0) {
    for (auto const& name : cgroups) {
      int const fd = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) continue;
      (void)cgroup_ops::wait_empty(fd, 10s);
      ::close(fd);
      (void)cgroup_ops::remove_tree(folder, name.c_str());
    }
    ::close(folder);
    // Only an empty folder goes: a tree that would not die keeps it, and the next start of the
    // program in this cgroup sweeps it.
    (void)::rmdir(folder_path.c_str());
  }
  return 0;
}
