// Helper programs through posix_spawn with two output pipes; the end of the program is watched
// through a pidfd so waits can have limits without polling in a loop.
#include "platform/piped_process.hpp"

#include "platform/pty.hpp"
#include "platform/linux/spawn_plan.hpp"

#include <array>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace norvel::platform {
namespace {

Error call_failed(std::string_view call, int err) {
  return fail_os(fmt::format("{} failed: {}", call, os_error(err).message), err);
}

// Owns the two read ends, the pidfd and the duty to reap the child. The signals go to the negative
// pid, that is to the child's process group, so the child must have been started as the leader of
// one.
class PosixPipedChild final : public PipedChild {
 public:
  PosixPipedChild(pid_t pid, int out, int err, int pidfd) : pid_(pid), fds_{out, err}, pidfd_(pidfd) {}

  ~PosixPipedChild() override {
    for (int& fd : fds_)
      if (fd >= 0) ::close(fd);
    // An unreaped child keeps its pid reserved, so the signal cannot reach a stranger. After
    // wait_exit has reaped it the number may be reused, and nothing is sent.
    if (!reaped_) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  // Appends at most 4096 bytes from one of the streams to the text, which is not cleared first.
  // Idle means that the limit passed without output, End that both streams are closed; End says
  // nothing about whether the program has exited.
  Result<Next> next_output(std::string& out, std::chrono::milliseconds limit) override {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::array<pollfd, 2> polled{};
      nfds_t count = 0;
      // Points back into fds_, so that closing a stream below also marks it there as closed.
      std::array<int*, 2> which{};
      for (int& fd : fds_)
        if (fd >= 0) {
          polled[count] = pollfd{fd, POLLIN, 0};
          which[count] = &fd;
          ++count;
        }
      if (count == 0) return Next::End;
      auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The time left is worked out anew in each round: with a limit of 200 ms and an interruption
      // after 150, the next poll gets 50. It is held at zero or above because a negative timeout
      // would wait without end.
      int const n = ::poll(polled.data(), count, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return call_failed("poll", errno);
      }
      if (n == 0) return Next::Idle;
      for (nfds_t i = 0; i < count; ++i) {
        if (polled[i].revents == 0) continue;
        std::array<char, 4096> buffer{};
        ssize_t const got = ::read(*which[i], buffer.data(), buffer.size());
        if (got > 0) {
          out.append(buffer.data(), static_cast<std::size_t>(got));
          return Next::Data;
        }
        // An interrupted read leaves the stream open for the next round. End of file and other
        // errors close it, and once both are closed the loop returns End.
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        ::close(*which[i]);
        *which[i] = -1;
      }
    }
  }

  void kill() override {
    if (!reaped_) ::kill(-pid_, SIGKILL);
  }

  // True means that the child has ended and was reaped, also on later calls; false means that the
  // limit passed or poll failed.
  bool wait_exit(std::chrono::milliseconds limit) override {
    if (reaped_) return true;
    // A pidfd becomes readable when its process ends, so the waitpid below does not block for
    // long.
    pollfd p{pidfd_, POLLIN, 0};
    int n;
    do {
      n = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return true;
  }

 private:
  pid_t const pid_;
  std::array<int, 2> fds_;
  int pidfd_;
  bool reaped_ = false;
};

}  // namespace

Result<std::unique_ptr<PipedChild>> spawn_piped(PipedProgram const& request) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return call_failed("pipe2", errno);
  if (::pipe2(err, O_CLOEXEC) != 0) {
    // Kept before the closes, which may change errno.
    int const e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return call_failed("pipe2", e);
  }
  auto close_all = [&] {
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
  };
  // The child has to lead its own process group, because the kills here and in PosixPipedChild
  // address the group.
  SpawnPlan plan(SpawnPlan::Leads::group);
  // Only the three streams.
  plan.open(0, "/dev/null", O_RDONLY).dup2(out[1], 1).dup2(err[1], 2).close_from(3);

  std::string const program = request.program.string();
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), request.args.begin(), request.args.end());
  auto const argv = c_strings(argv_text);
  std::vector<std::string> env_text;
  for (auto const& [name, value] : overlay_environment(process_environment(), request.env))
    env_text.push_back(name + "=" + value);
  auto const envp = c_strings(env_text);

  pid_t pid = 0;
  // The result is the error number itself; errno is not used.
  int const rc = plan.spawn(pid, program.c_str(), argv.data(), envp.data());
  if (rc != 0) {
    close_all();
    return call_failed("posix_spawn", rc);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent's copies of the write ends are closed by now; while they were open the reads would
  // not see end of file. Opening the pidfd by number is sound even if the child has already ended,
  // since its pid stays reserved until it is reaped.
  int const pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int const e = errno;
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(out[0]);
    ::close(err[0]);
    return call_failed("pidfd_open", e);
  }
  return std::unique_ptr<PipedChild>(std::make_unique<PosixPipedChild>(pid, out[0], err[0], pidfd));
}

}  // namespace norvel::platform
