#include "platform/linux/terminal/pty_spawn.hpp"

#include "platform/linux/terminal/child_channel.hpp"
#include "platform/linux/terminal/sealed_program.hpp"
#include "platform/linux/tree/tree_keeper.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace norvel::platform::pty_detail {
namespace {

// Reads the terminal until it reports its end, or until the hang-up pipe closes and nothing is
// left to read. The terminal is non-blocking (the writer, which shares its open file, waits in
// poll() instead): while output keeps coming, a read is a single call and what is already
// waiting can be taken without waiting for more.
class PtyReader final : public ByteReader {
  static constexpr std::size_t kShortRead = 1024;

 public:
  PtyReader(UniqueFd master, UniqueFd hangup, std::shared_ptr<SocketChannel> channel)
      : master_(std::move(master)), hangup_(std::move(hangup)), channel_(std::move(channel)) {
    int const flags = ::fcntl(master_.get(), F_GETFL);
    nonblocking_ = flags >= 0 && ::fcntl(master_.get(), F_SETFL, flags | O_NONBLOCK) == 0;
  }

  Result<std::size_t> read(char* buffer, std::size_t size) override {
    // A read just found nothing waiting: asking again before waiting would only find that again.
    bool wait_first = !nonblocking_ || drained_;
    drained_ = false;
    for (;;) {
      if (!wait_first) {
        ssize_t const got = take(buffer, size);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR) continue;
        // The slave side has no holder left: the same as the end of a pipe.
        if (errno == EIO) return std::size_t{0};
        if (errno != EAGAIN && errno != EWOULDBLOCK) return os_error(errno);
        if (hung_up_) return std::size_t{0};
      }
      std::array<pollfd, 3> fds{pollfd{master_.get(), POLLIN, 0},
                                pollfd{hangup_.get(), static_cast<short>(hung_up_ ? 0 : POLLIN), 0},
                                pollfd{channel_ ? channel_->fd() : -1, POLLIN, 0}};
      int const n = ::poll(fds.data(), fds.size(), hung_up_ ? 0 : -1);
      if (n < 0) {
        if (errno != EINTR) return os_error(errno);
        wait_first = true;
        continue;
      }
      if (fds[2].revents & POLLIN) channel_->pump();
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        wait_first = false;
        continue;
      }
      if (hung_up_) return std::size_t{0};
      if (fds[1].revents != 0) hung_up_ = true;
      wait_first = true;
    }
  }

  std::optional<std::size_t> read_soon(char* buffer, std::size_t size, std::chrono::microseconds wait) override {
    if (!nonblocking_ || hung_up_) return std::nullopt;
    auto const deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto const left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      timespec const limit{static_cast<time_t>(left.count() / 1'000'000'000), static_cast<long>(left.count() % 1'000'000'000)};
      std::array<pollfd, 2> fds{pollfd{master_.get(), POLLIN, 0}, pollfd{channel_ ? channel_->fd() : -1, POLLIN, 0}};
      int const n = ::ppoll(fds.data(), fds.size(), &limit, nullptr);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      if (fds[1].revents & POLLIN) channel_->pump();
      if (!(fds[0].revents & POLLIN)) {
        if (fds[0].revents != 0) return std::nullopt;
        continue;
      }
      ssize_t const got = take(buffer, size);
      if (got > 0) return static_cast<std::size_t>(got);
      if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      // The end or a failure: the next read() tells it.
      drained_ = false;
      return std::nullopt;
    }
  }

  Result<std::size_t> read_ready(char* buffer, std::size_t size) override {
    if (!nonblocking_ || drained_) return std::size_t{0};
    for (;;) {
      ssize_t const got = ::read(master_.get(), buffer, size);
      if (got > 0) return static_cast<std::size_t>(got);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) drained_ = true;
      return std::size_t{0};
    }
  }

 private:
  ssize_t take(char* buffer, std::size_t size) {
    ssize_t const got = ::read(master_.get(), buffer, size);
    // A read takes all the terminal holds, up to the size asked: one that took less than
    // kShortRead emptied it, and asking again before waiting would only find that.
    if (got >= 0) drained_ = nonblocking_ && static_cast<std::size_t>(got) < std::min(size, kShortRead);
    return got;
  }

  UniqueFd master_;
  UniqueFd hangup_;
  std::shared_ptr<SocketChannel> channel_;
  bool nonblocking_ = false;
  bool hung_up_ = false;
  bool drained_ = false;
};

class PtyWriter final : public ByteWriter {
 public:
  explicit PtyWriter(UniqueFd fd) : fd_(std::move(fd)) {}

  Result<void> write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t const n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n >= 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return os_error(errno);
      // The terminal's input is full (its open file is non-blocking for the reader's sake).
      pollfd fd{fd_.get(), POLLOUT, 0};
      if (::poll(&fd, 1, -1) < 0 && errno != EINTR) return os_error(errno);
      if (!(fd.revents & POLLOUT) && (fd.revents & (POLLERR | POLLHUP | POLLNVAL))) return os_error(EIO);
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
constexpr std::array<char const*, 8> kSessionSteps{"join(process tree)", "ioctl(TIOCSCTTY)", "dup2",
                                                  "chdir", "prctl(PR_SET_CHILD_SUBREAPER)", "pipe2", "fork",
                                                  "send(channel)"};
constexpr int kStepJoin = 0, kStepCtty = 1, kStepDup2 = 2, kStepChdir = 3, kStepSubreaper = 4, kStepPipe = 5,
              kStepFork = 6, kStepHello = 7;
constexpr int kOwnSteps = static_cast<int>(kSessionSteps.size());

// Reports the failed step and ends the process; `exec_fd`, when given, tells the keeper too.
[[noreturn]] void child_fail(int status_fd, int step, int exec_fd = -1) {
  ChildFailure f{step, errno};
  (void)!::write(status_fd, &f, sizeof f);
  if (exec_fd >= 0) (void)!::write(exec_fd, "x", 1);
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

void set_all_signals(void (*handler)(int)) {
  struct sigaction act {};
  act.sa_handler = handler;
  for (int sig = 1; sig < NSIG; ++sig) (void)sigaction(sig, &act, nullptr);
}

struct ShellStart {
  ContainedTree const* tree;
  int channel;  // the program's end of its channel, or -1
  int sealed;   // the program's sealed copy, or -1
  bool hello;   // this side sends the channel's first datagram
  int slave;
  int status_fd;
  ChildSteps const* steps;
  char const* program;
  char* const* argv;
  char* const* envp;
  char const* cwd;
  int max_fd;
};

[[noreturn]] void run_shell(ShellStart const& s, int exec_fd) {
  set_all_signals(SIG_DFL);
  for (int fd = 0; fd < 3; ++fd)
    if (dup2(s.slave, fd) < 0) child_fail(s.status_fd, kStepDup2, exec_fd);
  close_inherited_on_exec(s.max_fd);
  if (s.cwd != nullptr && chdir(s.cwd) < 0) child_fail(s.status_fd, kStepChdir, exec_fd);
  int const own_steps = static_cast<int>(s.steps->names.size());
  if (s.steps->run != nullptr) {
    if (int const failed = s.steps->run(s.steps->context); failed >= 0)
      child_fail(s.status_fd, kOwnSteps + failed, exec_fd);
  }
  if (s.channel >= 0) {
    // Every descriptor this side keeps in the child lies above the channel's place.
    if (s.channel == kChildChannelFd ? fcntl(s.channel, F_SETFD, 0) < 0 : dup2(s.channel, kChildChannelFd) < 0)
      child_fail(s.status_fd, kStepDup2, exec_fd);
    // From the process that is about to become the program: the kernel names it as the sender.
    if (s.hello && ::send(kChildChannelFd, kChannelHello.data(), kChannelHello.size(), MSG_NOSIGNAL) < 0)
      child_fail(s.status_fd, kStepHello, exec_fd);
  }
  if (s.sealed >= 0) {
    // Closed by the exec itself: the program holds no copy of itself.
    ::syscall(SYS_execveat, s.sealed, "", s.argv, s.envp, AT_EMPTY_PATH);
  } else {
    execve(s.program, s.argv, s.envp);
  }
  child_fail(s.status_fd, kOwnSteps + own_steps, exec_fd);
}

// Closes every descriptor but `keep`.
void close_all_but(int keep) {
  if (keep > 0) (void)::close_range(0, static_cast<unsigned>(keep - 1), 0);
  (void)::close_range(static_cast<unsigned>(keep + 1), ~0U, 0);
}

// The session's keeper: it leads the terminal's session, starts the shell in it and, as a child
// subreaper, inherits whatever the shell's programs leave behind, detached ones (setsid)
// included, so that they stay in the tree the session kills. It reports the shell's status
// through `exit_fd` and ends once nothing is left below it. It never runs another program, so it
// keeps to async-signal-safe calls.
[[noreturn]] void run_keeper(ShellStart const& s, int exit_fd) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  set_all_signals(SIG_DFL);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  // The terminal's signals and its hang-up are for the shell; only the tree kill ends the keeper.
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGTERM, SIGPIPE})
    (void)sigaction(sig, &ignore, nullptr);
  // Joining the tree also makes the keeper the leader of a session of its own.
  if (int const err = s.tree->join_from_child(); err != 0) {
    errno = err;
    child_fail(s.status_fd, kStepJoin);
  }
  if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) < 0) child_fail(s.status_fd, kStepSubreaper);
  if (ioctl(s.slave, TIOCSCTTY, 0) < 0) child_fail(s.status_fd, kStepCtty);
  int exec_fds[2];
  if (pipe2(exec_fds, O_CLOEXEC) < 0) child_fail(s.status_fd, kStepPipe);
  exec_fds[1] = move_above_channel(exec_fds[1]);
  if (exec_fds[1] < 0) child_fail(s.status_fd, kStepPipe);
  // A bare clone: no fork handlers run in this copy of a threaded process.
  pid_t const shell = static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
  if (shell < 0) child_fail(s.status_fd, kStepFork);
  if (shell == 0) run_shell(s, exec_fds[1]);
  ::close(exec_fds[1]);
  char failed = 0;
  ssize_t got;
  do {
    got = ::read(exec_fds[0], &failed, 1);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    int status = 0;
    while (waitpid(shell, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(127);  // the shell has told the parent why
  }
  close_all_but(exit_fd);
  _exit(tree_keeper::keep(shell, exit_fd) & 0xff);
}

// One copy per program for the whole process: it cannot change, and only processes that cannot
// be traced ever hold it.
Result<int> sealed_copy_of(std::string const& program) {
  static std::mutex mutex;
  static auto* copies = new std::map<std::string, int>;  // never closed: sessions start until the end
  std::lock_guard lock(mutex);
  if (auto it = copies->find(program); it != copies->end()) return it->second;
  int const copy = move_above_channel(make_sealed_copy(program.c_str()));
  if (copy < 0) return call_failed("memfd_create(sealed copy)", errno);
  copies->emplace(program, copy);
  return copy;
}

}  // namespace

int move_above_channel(int fd) {
  if (fd < 0 || fd >= kFirstKeptFd) return fd;
  int const moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstKeptFd);
  ::close(fd);
  return moved;
}

Error call_failed(std::string_view call, int err) {
  return fail_os(fmt::format("{} failed: {}", call, os_error(err).message), err);
}

std::unique_ptr<ByteReader> make_pty_reader(UniqueFd master, UniqueFd hangup, std::shared_ptr<SocketChannel> channel) {
  return std::make_unique<PtyReader>(std::move(master), std::move(hangup), std::move(channel));
}

std::unique_ptr<ByteWriter> make_pty_writer(UniqueFd fd) { return std::make_unique<PtyWriter>(std::move(fd)); }

Result<SpawnedPty> spawn_on_pty(PtyOpenRequest const& request, ChildSteps const& steps, bool program_says_hello) {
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
  UniqueFd status_read(status_fds[0]), status_write(move_above_channel(status_fds[1]));
  if (!status_write) return call_failed("fcntl(F_DUPFD_CLOEXEC)", errno);
  int exit_fds[2];
  if (pipe2(exit_fds, O_CLOEXEC) < 0) return call_failed("pipe2", errno);
  UniqueFd exit_read(exit_fds[0]), exit_write(move_above_channel(exit_fds[1]));
  if (!exit_write) return call_failed("fcntl(F_DUPFD_CLOEXEC)", errno);
  UniqueFd channel_ours, channel_theirs;
  if (request.channel) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) < 0) return call_failed("socketpair", errno);
    channel_ours = UniqueFd(fds[0]);
    channel_theirs = UniqueFd(move_above_channel(fds[1]));
    if (!channel_theirs) return call_failed("fcntl(F_DUPFD_CLOEXEC)", errno);
    // Before anything is sent: the kernel attaches credentials only while the reader asks for them.
    int const on = 1;
    if (setsockopt(channel_ours.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) < 0)
      return call_failed("setsockopt(SO_PASSCRED)", errno);
  }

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

  int sealed = -1;
  if (request.sealed_program) {
    auto copy = sealed_copy_of(program);
    if (!copy) return copy.error();
    sealed = *copy;
  }
  auto tree = ContainedTree::create();
  ShellStart const start{tree.get(), channel_theirs ? channel_theirs.get() : -1, sealed, !program_says_hello, slave.get(), status_write.get(), &steps, program.c_str(), argv.data(), env_for_child, cwd,
                         max_fd};
  // Until the keeper is noted as ours: it leads a session of its own, like what a dead keeper
  // leaves.
  own_children::SpawnWindow const window;
  pid_t const pid = fork();
  if (pid < 0) return call_failed("fork", errno);
  if (pid == 0) run_keeper(start, exit_write.get());

  slave.reset();
  status_write.reset();
  exit_write.reset();
  channel_theirs.reset();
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
  // Only now: a keeper that failed has been collected, and its number is no longer its own.
  tree->set_root(pid);
  return SpawnedPty{pid,
                    std::move(tree),
                    std::move(master),
                    std::move(writer),
                    std::move(hangup_read),
                    std::move(hangup_write),
                    std::move(exit_read),
                    std::move(channel_ours)};
}

}  // namespace norvel::platform::pty_detail
