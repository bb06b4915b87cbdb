// Child processes for the test peers. They are started with posix_spawn: the tests are
// multi-threaded, and a forked child that runs library code before exec (allocating, taking the
// I/O context's locks) can deadlock on a lock another thread held at the fork, leaving the parent
// waiting for an exec that never comes. posix_spawn's child runs nothing but the file actions.
// Children inherit our environment; a peer that needs more gets it through env(1).
#pragma once

#ifndef BOOST_PROCESS_USE_STD_FS
#define BOOST_PROCESS_USE_STD_FS 1
#endif
// This Boost release's v2 headers miss these includes when built on std::filesystem.
#include <boost/optional.hpp>
#include <boost/type_traits/remove_pointer.hpp>
#include <type_traits>
#include <boost/process/v2/environment.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace norvel::test::nats {

namespace bpv2 = boost::process::v2;

inline std::filesystem::path find_program(std::string const& name) {
  auto exe = bpv2::environment::find_executable(name);
  if (exe.empty()) throw std::runtime_error(name + " not found on PATH (scripts/setup installs it)");
  return exe;
}

// Where a child's standard stream goes: an open descriptor of ours (duplicated into the child),
// a file (created or truncated; the null device when empty), or our own stream.
struct ChildStream {
  int fd = -1;
  std::filesystem::path file;
  bool inherit = false;

  static ChildStream null() { return {}; }
  static ChildStream descriptor(int fd) { return {fd, {}, false}; }
  static ChildStream to_file(std::filesystem::path path) { return {-1, std::move(path), false}; }
  static ChildStream ours() { return {-1, {}, true}; }
};

// A pipe for a child's standard output: the child gets `write_end` (ChildStream::descriptor), we
// keep the read end. Our copy of the write end must go once the child runs, or reading never ends.
class OutputPipe {
 public:
  OutputPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2 failed: ") + std::strerror(errno));
    read_end_ = fds[0];
    write_end_ = fds[1];
  }
  OutputPipe(OutputPipe const&) = delete;
  OutputPipe& operator=(OutputPipe const&) = delete;
  ~OutputPipe() {
    close_write_end();
    if (read_end_ >= 0) ::close(read_end_);
  }

  int write_end() const { return write_end_; }
  void close_write_end() {
    if (write_end_ >= 0) ::close(write_end_);
    write_end_ = -1;
  }
  // The read end, now owned by the caller (an asio pipe, say).
  int release_read_end() { return std::exchange(read_end_, -1); }

 private:
  int read_end_ = -1;
  int write_end_ = -1;
};

class Child {
 public:
  Child(std::filesystem::path const& exe, std::vector<std::string> const& args, ChildStream in = ChildStream::null(),
        ChildStream out = ChildStream::null(), ChildStream err = ChildStream::null(),
        std::optional<std::filesystem::path> dir = std::nullopt, bool own_group = false) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    auto place = [&](ChildStream const& s, int target, int flags) {
      if (s.inherit) return;
      if (s.fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, s.fd, target);
      } else {
        auto const path = s.file.empty() ? std::string("/dev/null") : s.file.string();
        posix_spawn_file_actions_addopen(&actions, target, path.c_str(), flags, 0600);
      }
    };
    place(in, 0, O_RDONLY);
    place(out, 1, O_WRONLY | O_CREAT | O_TRUNC);
    place(err, 2, O_WRONLY | O_CREAT | O_TRUNC);
    if (dir) posix_spawn_file_actions_addchdir_np(&actions, dir->c_str());
    // Nothing of ours beyond the three streams reaches the peer.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    std::vector<std::string> argv_text;
    argv_text.push_back(exe.string());
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A group of its own: signals the kernel or a terminal sends to our whole group (the SIGHUP
    // and SIGCONT that go to a group left without a parent outside it while one of its members
    // is stopped, a C-z or fg) leave it alone, so a child stopped on purpose stays stopped.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (own_group) {
      posix_spawnattr_setpgroup(&attr, 0);
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    }
    int const rc = ::posix_spawn(&pid_, exe.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + exe.string() + ": " + std::strerror(rc));
  }
  Child(Child const&) = delete;
  Child& operator=(Child const&) = delete;
  ~Child() {
    terminate();
    (void)wait();
  }

  bool running() {
    if (exited_) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    if (r == pid_) record(status);
    else exited_ = true;
    return false;
  }

  // Ends the child at once, as a crash would.
  void terminate() {
    if (!exited_) ::kill(pid_, SIGKILL);
  }
  // SIGSTOP freezes it with its sockets open, SIGCONT lets it go on.
  void signal(int sig) {
    if (!exited_) ::kill(pid_, sig);
  }

  pid_t pid() const { return pid_; }

  // The exit code; 128 + the signal's number when a signal ended it.
  int wait() {
    while (!exited_) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, 0);
      if (r == pid_) record(status);
      else if (r < 0 && errno != EINTR) exited_ = true;
    }
    return code_;
  }

 private:
  void record(int status) {
    exited_ = true;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
};

}  // namespace norvel::test::nats
