// Pseudo-terminal children through posix_openpt and fork/exec; the child leads its own session.
#include "platform/pty.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace norvel::platform {
namespace {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Error call_failed(std::string_view call, int err) {
  return fail_os(fmt::format("{} failed: {}", call, os_error(err).message), err);
}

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

class PosixPtyChild final : public PtyChild {
 public:
  PosixPtyChild(pid_t pid, UniqueFd master, UniqueFd writer, UniqueFd hangup_read,
                UniqueFd hangup_write)
      : pid_(pid),
        tree_(adopt_session_leader(pid)),
        reader_(std::make_unique<PtyReader>(std::move(master), std::move(hangup_read))),
        writer_(std::make_unique<PtyWriter>(std::move(writer))),
        hangup_(std::move(hangup_write)) {}

  ~PosixPtyChild() override {
    hangup_.reset();
    std::lock_guard lock(mutex_);
    tree_.reset();
  }

  std::unique_ptr<ByteReader> take_reader() override {
    std::lock_guard lock(mutex_);
    return std::move(reader_);
  }
  std::unique_ptr<ByteWriter> take_writer() override {
    std::lock_guard lock(mutex_);
    return std::move(writer_);
  }
  std::shared_ptr<ProcessTree> process_tree() const override {
    std::lock_guard lock(mutex_);
    return tree_;
  }

  std::uint32_t wait_exit() override {
    {
      std::lock_guard lock(mutex_);
      reader_.reset();
      writer_.reset();
    }
    siginfo_t info{};
    std::uint32_t code = 0;
    // WNOWAIT leaves the child to the process tree, which collects it when its last owner goes.
    for (;;) {
      if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) {
        if (info.si_code == CLD_EXITED)
          code = static_cast<std::uint32_t>(info.si_status);
        else
          code = 128u + static_cast<std::uint32_t>(info.si_status);
        break;
      }
      if (errno != EINTR) break;
    }
    hangup_.reset();
    std::lock_guard lock(mutex_);
    tree_.reset();
    return code;
  }

 private:
  pid_t const pid_;
  mutable std::mutex mutex_;
  std::shared_ptr<ProcessTree> tree_;
  std::unique_ptr<ByteReader> reader_;
  std::unique_ptr<ByteWriter> writer_;
  UniqueFd hangup_;
};

// What the child reports through the status pipe when it cannot run the program.
struct ChildFailure {
  int step;
  int err;
};
constexpr std::array<char const*, 5> kChildSteps{"setsid", "ioctl(TIOCSCTTY)", "dup2", "chdir",
                                                 "execve"};

[[noreturn]] void child_fail(int status_fd, int step) {
  ChildFailure f{step, errno};
  (void)!::write(status_fd, &f, sizeof f);
  _exit(127);
}

// Between fork and exec only async-signal-safe calls are allowed: everything is prepared before.
[[noreturn]] void run_child(int slave, int status_fd, char const* program, char* const* argv,
                            char* const* envp, char const* cwd) {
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
  if (cwd != nullptr && chdir(cwd) < 0) child_fail(status_fd, 3);
  execve(program, argv, envp);
  child_fail(status_fd, 4);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> process_environment() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto const eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> overlay_environment(
    std::vector<std::pair<std::string, std::string>> const& base,
    std::map<std::string, std::string> const& overlay) {
  std::map<std::string, std::string> merged;
  for (auto const& [name, value] : base) merged.emplace(name, value);
  for (auto const& [name, value] : overlay) merged[name] = value;
  return {merged.begin(), merged.end()};
}

Result<std::unique_ptr<PtyChild>> open_pty_child(PtyOpenRequest const& request) {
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
  if (request.env && !request.env->empty()) {
    for (auto const& [name, value] : overlay_environment(process_environment(), *request.env))
      env_text.push_back(name + "=" + value);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    env_for_child = envp.data();
  }
  char const* cwd = request.cwd ? request.cwd->c_str() : nullptr;

  pid_t const pid = fork();
  if (pid < 0) return call_failed("fork", errno);
  if (pid == 0)
    run_child(slave.get(), status_write.get(), program.c_str(), argv.data(), env_for_child, cwd);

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
    auto const step = static_cast<std::size_t>(std::clamp(failure.step, 0, 4));
    return call_failed(kChildSteps[step], failure.err);
  }
  return std::unique_ptr<PtyChild>(std::make_unique<PosixPtyChild>(
      pid, std::move(master), std::move(writer), std::move(hangup_read), std::move(hangup_write)));
}

}  // namespace norvel::platform
