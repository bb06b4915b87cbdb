// What a posix_spawn of ours sets up, released with its owner. Every child starts with an empty
// signal mask and every signal at its default: what this process blocks or ignores (SIGPIPE, the
// signals its own threads wait for) is no business of the programs it starts.
#pragma once

#include <signal.h>
#include <spawn.h>

#include <string>
#include <vector>

namespace norvel::platform {

class SpawnPlan {
 public:
  enum class Leads { group, session };

  explicit SpawnPlan(Leads leads) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (leads == Leads::group) {
      posix_spawnattr_setpgroup(&attr_, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    } else {
      flags |= POSIX_SPAWN_SETSID;
    }
    posix_spawnattr_setflags(&attr_, flags);
  }
  SpawnPlan(SpawnPlan const&) = delete;
  SpawnPlan& operator=(SpawnPlan const&) = delete;
  ~SpawnPlan() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }

  SpawnPlan& open(int fd, char const* path, int flags) {
    posix_spawn_file_actions_addopen(&actions_, fd, path, flags, 0);
    return *this;
  }
  SpawnPlan& dup2(int from, int to) {
    posix_spawn_file_actions_adddup2(&actions_, from, to);
    return *this;
  }
  // Descriptors this process opened without close-on-exec stay here.
  SpawnPlan& close_from(int fd) {
    posix_spawn_file_actions_addclosefrom_np(&actions_, fd);
    return *this;
  }

  // 0 or the error number posix_spawn gives. A program named without a slash is looked up in
  // PATH only when `search` says so.
  int spawn(pid_t& pid, char const* program, char* const argv[], char* const envp[], bool search = false) const {
    return search ? ::posix_spawnp(&pid, program, &actions_, &attr_, argv, envp)
                  : ::posix_spawn(&pid, program, &actions_, &attr_, argv, envp);
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// The char* view execve wants of strings the caller keeps alive, null-terminated.
inline std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace norvel::platform
