// The tree guard. The program starts one and keeps the only other end of the guard's standard
// input, a packet socket; it registers every process tree it makes there. When that end closes,
// because the program has ended however it ended (SIGKILL included), the guard ends every tree
// still registered and removes their cgroups, then the folder that held them.
//
//   norvel-tree-guard FOLDER      FOLDER: where the trees' cgroups are, or "-" for none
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

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace norvel::platform;
using namespace std::chrono_literals;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1, SIGUSR2})
    (void)sigaction(sig, &ignore, nullptr);

  std::set<std::string> cgroups;
  std::set<pid_t> sessions;
  char message[guard_protocol::kMaxMessage + 1];
  for (;;) {
    ssize_t const n = ::recv(STDIN_FILENO, message, guard_protocol::kMaxMessage, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the program has ended
    message[n] = '\0';
    std::string const text(message + 1, static_cast<std::size_t>(n - 1));
    bool const room = cgroups.size() + sessions.size() < guard_protocol::kMaxTrees;
    switch (message[0]) {
      case guard_protocol::kAddCgroup:
        if (room && cgroup_ops::plain_name(text.c_str())) cgroups.insert(text);
        break;
      case guard_protocol::kDropCgroup:
        cgroups.erase(text);
        break;
      case guard_protocol::kAddSession:
      case guard_protocol::kDropSession: {
        char* end = nullptr;
        long const pid = std::strtol(text.c_str(), &end, 10);
        if (end == text.c_str() || *end != '\0' || pid <= 1) break;
        if (message[0] == guard_protocol::kDropSession)
          sessions.erase(static_cast<pid_t>(pid));
        else if (room)
          sessions.insert(static_cast<pid_t>(pid));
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
      ::close(fd);
    }
  }
  for (pid_t root : sessions) (void)tree_scan::kill_tree(root);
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
