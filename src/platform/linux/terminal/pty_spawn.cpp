#include "platform/linux/terminal/pty_spawn.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace norvel::platform::pty_detail {
namespace {

// Reads the terminal until it reports its end, or until the hang-up pipe closes and nothing is
// left to read.
class PtyReader final : public ByteReader {
 public:
  PtyReader(UniqueFd master, UniqueFd hangup) : master_(std::move(master)), hangup_(std::move(hangup)) {}

  Result<std::size_t> read(char* buffer, std::size_t size) override {
    for (;;) {
      std::array<pollfd, 2> fds{pollfd{master_.get(), POLLIN, 0}, pollfd{hangup_.get(), POLLIN, 0}};
      int const n = ::poll(fds.data(), hung_up_ ? 1 : 2, hung_up_ ? 0 : -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_error(errno);
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t const got = ::read(master_.get(), buffer, size);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR || errno == EAGAIN) continue;
        // The slave side has no holder left: the same as the end of a pipe.
        if (errno == EIO) return std::size_t{0};
        return os_error(errno);
      }
      if (hung_up_) return std::size_t{0};
      if (fds[1].revents != 0) hung_up_ = true;
    }
  }

 private:
  UniqueFd master_;
  UniqueFd hangup_;
  bool hung_up_ = false;
};

class PtyWriter final : public ByteWriter {
 public:
  explicit PtyWriter(UniqueFd fd) : fd_(std::move(fd)) {}

  Result<void> write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t const n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_error(errno);
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
  }
  // Terminal writes are not buffered on our side.
  Result<void> flush() override { return ok(); }

 private:
  UniqueFd fd_;
};

// What the child reports through the status pipe when it cannot run the program.
struct ChildFailure {
  int step;
  int err;
};
constexpr std::array<char const*, 4> kSessionSteps{"setsid", "ioctl(TIOCSCTTY)", "dup2", "chdir"};

[[noreturn]] void child_fail(int status_fd, int step) {
  ChildFailure f{step, errno};
  (void)!::write(status_fd, &f, sizeof f);
  _exit(127);
}

// Between fork and exec only async-signal-safe calls are allowed: everything is prepared before.
// Everything above the standard streams is marked close-on-exec, whoever opened it and however:
// the networking library's sockets and the descriptors other threads open meanwhile carry no
// flag of their own. Marking rather than closing keeps the status pipe and a step's own
// descriptors usable until the exec.
void close_inherited_on_exec(int max_fd) {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = 3; fd < max_fd; ++fd) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

[[noreturn]] void run_child(int slave, int status_fd, ChildSteps const& steps, char const* program,
                            char* const* argv, char* const* envp, char const* cwd, int max_fd) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) (void)sigaction(sig, &dfl, nullptr);
  if (setsid() < 0) child_fail(status_fd, 0);
  if (ioctl(slave, TIOCSCTTY, 0) < 0) child_fail(status_fd, 1);
  for (int fd = 0; fd < 3; ++fd)
    if (dup2(slave, fd) < 0) child_fail(status_fd, 2);
  close_inherited_on_exec(max_fd);
  if (cwd != nullptr && chdir(cwd) < 0) child_fail(status_fd, 3);
  int const own_steps = static_cast<int>(steps.names.size());
  if (steps.run != nullptr) {
    if (int const failed = steps.run(steps.context); failed >= 0) child_fail(status_fd, 4 + failed);
  }
  execve(program, argv, envp);
  child_fail(status_fd, 4 + own_steps);
}

}  // namespace

Error call_failed(std::string_view call, int err) {
  return fail_os(fmt::format("{} failed: {}", call, os_error(err).message), err);
}

std::unique_ptr<ByteReader> make_pty_reader(UniqueFd master, UniqueFd hangup) {
  return std::make_unique<PtyReader>(std::move(master), std::move(hangup));
}

std::unique_ptr<ByteWriter> make_pty_writer(UniqueFd fd) { return std::make_unique<PtyWriter>(std::move(fd)); }

Result<SpawnedPty> spawn_on_pty(PtyOpenRequest const& request, ChildSteps const& steps) {
  UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return call_failed("posix_openpt", errno);
  if (grantpt(master.get()) < 0) return call_failed("grantpt", errno);
  if (unlockpt(master.get()) < 0) return call_failed("unlockpt", errno);
  std::array<char, 128> slave_name{};
  if (int const rc = ptsname_r(master.get(), slave_name.data(), slave_name.size()); rc != 0)
    return call_failed("ptsname_r", rc);
  winsize size{};
  size.ws_row = request.rows;
  size.ws_col = request.cols;
  if (ioctl(master.get(), TIOCSWINSZ, &size) < 0) return call_failed("ioctl(TIOCSWINSZ)", errno);
  UniqueFd slave(::open(slave_name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return call_failed("open(pts)", errno);
  UniqueFd writer(fcntl(master.get(), F_DUPFD_CLOEXEC, 0));
  if (!writer) return call_failed("fcntl(F_DUPFD_CLOEXEC)", errno);
  int hangup_fds[2];
  if (pipe2(hangup_fds, O_CLOEXEC) < 0) return call_failed("pipe2", errno);
  UniqueFd hangup_read(hangup_fds[0]), hangup_write(hangup_fds[1]);
  int status_fds[2];
  if (pipe2(status_fds, O_CLOEXEC) < 0) return call_failed("pipe2", errno);
  UniqueFd status_read(status_fds[0]), status_write(status_fds[1]);

  std::string const program = request.program.string();
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  std::vector<char*> envp;
  char* const* env_for_child = environ;
  if (request.env && (!request.env->empty() || request.env_is_whole)) {
    auto const base = request.env_is_whole ? std::vector<std::pair<std::string, std::string>>{} : process_environment();
    for (auto const& [name, value] : overlay_environment(base, *request.env))
      env_text.push_back(name + "=" + value);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    env_for_child = envp.data();
  }
  char const* cwd = request.cwd ? request.cwd->c_str() : nullptr;
  rlimit files{};
  int const max_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 1u << 20
                         ? static_cast<int>(files.rlim_cur)
                         : 1 << 20;

  pid_t const pid = fork();
  if (pid < 0) return call_failed("fork", errno);
  if (pid == 0)
    run_child(slave.get(), status_write.get(), steps, program.c_str(), argv.data(), env_for_child, cwd, max_fd);

  slave.reset();
  status_write.reset();
  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(status_read.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The session steps, the caller's own, then execve.
    std::vector<char const*> names(kSessionSteps.begin(), kSessionSteps.end());
    names.insert(names.end(), steps.names.begin(), steps.names.end());
    names.push_back("execve");
    auto const step = static_cast<std::size_t>(std::clamp(failure.step, 0, static_cast<int>(names.size()) - 1));
    return call_failed(names[step], failure.err);
  }
  return SpawnedPty{pid, std::move(master), std::move(writer), std::move(hangup_read), std::move(hangup_write)};
}

}  // namespace norvel::platform::pty_detail
