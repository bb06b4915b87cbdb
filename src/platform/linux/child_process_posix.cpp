#include "platform/child_process.hpp"

#include "platform/linux/pipe_write.hpp"
#include "platform/linux/tree/contained_tree.hpp"
#include "platform/linux/tree/tree_keeper.hpp"
#include "platform/linux/unique_fd.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <linux/close_range.h>
#include <mutex>
#include <optional>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace norvel::platform {
namespace {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;

// The room of a pipe grows to hold large messages whole, up to the size the system lets any
// process ask for; it never shrinks. A room larger than the default counts against the user's
// share of pipe memory, so only pipes that have carried a large message ask for it.
constexpr std::size_t kLargestPipe = std::size_t{1} << 20;

void grow_pipe(int fd, std::size_t bytes, std::size_t& room) {
  std::size_t const wanted = std::min(bytes, kLargestPipe);
  if (wanted <= room) return;
  int const got = ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(wanted));
  if (got > 0) {
    room = static_cast<std::size_t>(got);
  } else {
    // Refused (the user's share is used up, or a lower system limit): not asked again.
    room = kLargestPipe;
  }
}

// What a new pipe holds on Linux; a pipe made smaller than that (the user's share of pipe memory
// used up) needs no growth for what fits this anyway, so the pipe itself is not asked.
constexpr std::size_t kNewPipe = 65536;

class PipeReader final : public AsyncPipeReader {
 public:
  PipeReader(asio::any_io_executor ex, int fd) : stream_(ex, fd), room_(kNewPipe) {
    boost::system::error_code ignored;
    stream_.non_blocking(true, ignored);
  }

  void hold_at_once(std::size_t bytes) override { grow_pipe(stream_.native_handle(), bytes, room_); }

  // Bytes already in the pipe are read at once. An asynchronous read that finds them would post
  // its completion, so a large message cost a hand-over to another runtime thread per read.
  // After a run of such reads one goes through the loop, so that a child that writes without
  // pause cannot keep this thread from its other work.
  asio::awaitable<Result<std::size_t>> read_some(std::span<char> buffer) override {
    if (buffer.empty()) co_return std::size_t{0};
    bool yield = ++reads_at_once_ >= kReadsBeforeYield;
    while (true) {
      if (yield) {
        reads_at_once_ = 0;
        auto [ec] = co_await stream_.async_wait(stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return os_error(ec);
      }
      ssize_t const n = ::read(stream_.native_handle(), buffer.data(), buffer.size());
      if (n >= 0) co_return static_cast<std::size_t>(n);
      int const err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) co_return os_error(err);
      yield = true;
    }
  }

 private:
  static constexpr int kReadsBeforeYield = 64;
  stream_descriptor stream_;
  std::size_t room_;
  int reads_at_once_ = 0;
};

class PipeWriter final : public AsyncPipeWriter {
 public:
  PipeWriter(asio::any_io_executor ex, int fd) : stream_(ex, fd), room_(kNewPipe) {
    boost::system::error_code ignored;
    stream_.non_blocking(true, ignored);
  }

  void hold_at_once(std::size_t bytes) override { grow_pipe(stream_.native_handle(), bytes, room_); }

  asio::awaitable<Result<void>> write_all(std::string_view bytes) override {
    while (true) {
      auto written = write_now(bytes);
      if (!written) co_return written.error();
      bytes.remove_prefix(*written);
      if (bytes.empty()) co_return ok();
      auto [ec] = co_await stream_.async_wait(stream_descriptor::wait_write, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return os_error(ec);
    }
  }

  Result<std::size_t> write_now(std::string_view bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t const n = write_without_sigpipe(stream_.native_handle(), bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0) return fail(std::string("failed to write whole buffer"));
      int const err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      return os_error(err);
    }
    return done;
  }

  Result<void> flush() override {
    if (!stream_.is_open()) return os_error(EBADF);
    return ok();
  }

 private:
  stream_descriptor stream_;
  std::size_t room_;
};

// A started child: the program itself, or, for a contained tree, the tree's keeper with the
// program below it.
struct Started {
  pid_t child = -1;    // ours to collect: the program, or its keeper
  pid_t program = -1;  // the program
  UniqueFd ended;      // contained: where the keeper tells the program's end (non-blocking)
};

class PosixChild final : public ChildProcess {
 public:
  PosixChild(Started started, std::shared_ptr<ContainedTree> tree, std::unique_ptr<AsyncPipeWriter> in,
             std::unique_ptr<AsyncPipeReader> out, std::unique_ptr<AsyncPipeReader> err)
      : pid_(started.child),
        program_(started.program),
        ended_fd_(std::move(started.ended)),
        tree_(std::move(tree)),
        stdin_(std::move(in)),
        stdout_(std::move(out)),
        stderr_(std::move(err)) {}

  ~PosixChild() override { (void)terminate(); }

  std::uint32_t pid() const override { return static_cast<std::uint32_t>(program_); }

  std::unique_ptr<AsyncPipeWriter> take_stdin() override { return std::move(stdin_); }
  std::unique_ptr<AsyncPipeReader> take_stdout() override { return std::move(stdout_); }
  std::unique_ptr<AsyncPipeReader> take_stderr() override { return std::move(stderr_); }

  // An ended child is seen here but collected only by terminate(): until then it stays a zombie,
  // so its number, which is also its process group's, cannot be given to another process, and
  // the group kill can reach only what this child started. A group kill after collecting could
  // hit whatever process group later got the number, a stranger's or a test runner's. A contained
  // program's keeper tells when the program ended; a keeper that is gone ended it too.
  Result<bool> has_exited() override {
    std::lock_guard lock(mutex_);
    if (ended_ || reaped_) return true;
    if (ended_fd_) {
      int code = 0;
      ssize_t const n = ::read(ended_fd_.get(), &code, sizeof code);
      if (n > 0 || n == 0) {
        ended_ = true;
        return true;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return os_error(errno);
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) < 0) return os_error(errno);
    ended_ = info.si_pid == pid_;
    return ended_;
  }

  Result<void> terminate() override {
    std::lock_guard lock(mutex_);
    if (reaped_) return ok();
    // The whole group goes, so a server that started helpers of its own leaves none behind; a
    // contained tree also what left the group. The child stays unreaped until then: its number
    // names the group, and the keeper whose descendants the tree kills.
    Result<void> killed = ok();
    if (tree_) killed = tree_->terminate();
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) return os_error(errno);
    }
    reaped_ = true;
    if (tree_) own_children::forget(pid_);
    // The last owner of the tree waits until it is empty and removes what held it.
    tree_.reset();
    return killed;
  }

 private:
  pid_t pid_;
  pid_t program_;
  UniqueFd ended_fd_;
  std::shared_ptr<ContainedTree> tree_;
  std::mutex mutex_;
  bool ended_ = false;   // seen ended, not collected yet
  bool reaped_ = false;  // collected: the number is no longer ours
  std::unique_ptr<AsyncPipeWriter> stdin_;
  std::unique_ptr<AsyncPipeReader> stdout_;
  std::unique_ptr<AsyncPipeReader> stderr_;
};

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  int release_read() { return std::exchange(read, -1); }
  int release_write() { return std::exchange(write, -1); }
};

Result<void> open_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return os_error(errno);
  p.read = fds[0];
  p.write = fds[1];
  return ok();
}

std::vector<std::string> child_environment(std::vector<std::pair<std::string, std::string>> const& additions) {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto const eq = entry.find('=');
    auto const name = entry.substr(0, eq);
    bool replaced = false;
    for (auto const& [n, v] : additions)
      if (n == name) replaced = true;
    if (!replaced) entries.emplace_back(entry);
  }
  // A later addition of the same name wins over an earlier one.
  for (std::size_t i = 0; i < additions.size(); ++i) {
    bool later = false;
    for (std::size_t j = i + 1; j < additions.size(); ++j)
      if (additions[j].first == additions[i].first) later = true;
    if (!later) entries.push_back(additions[i].first + "=" + additions[i].second);
  }
  return entries;
}

struct SpawnAttributes {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnAttributes() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// The program as posix_spawnp would find it: a name without a slash is looked up on this
// process's PATH (the default search path when it has none).
std::optional<std::string> find_program(std::string const& program) {
  if (program.find('/') != std::string::npos) return program;
  char const* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/bin:/usr/bin";
  while (true) {
    auto const colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

struct ForkPlan {
  std::string const* path;
  std::vector<char*> const* argv;
  std::vector<char*> const* envp;
  std::string const* cwd;
  int in, out, err;
  bool end_with_parent;
  pid_t parent;
  int report;  // where a failure before the exec goes, as its errno
};

[[noreturn]] void fail_child(int report, int code) {
  (void)!::write(report, &code, sizeof code);
  ::_exit(127);
}

// In the forked child: dies with `parent` when asked, then the program's own set-up and exec.
[[noreturn]] void run_program(ForkPlan const& p) {
  if (p.end_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_child(p.report, errno);
    // The parent may have died before the request took effect.
    if (::getppid() != p.parent) ::_exit(127);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::dup2(p.in, 0) < 0 || ::dup2(p.out, 1) < 0 || ::dup2(p.err, 2) < 0) fail_child(p.report, errno);
  if (::chdir(p.cwd->c_str()) != 0) fail_child(p.report, errno);
  // Everything else is close-on-exec already; this covers descriptors others opened without it.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(p.path->c_str(), p.argv->data(), p.envp->data());
  fail_child(p.report, errno);
}

// The keeper of a contained program: it joins the tree, starts the program below itself, tells
// the parent the program's number and, later, its end, and lives until nothing is left below it.
// Only the tree kill (or the parent's end, when asked) ends it early.
[[noreturn]] void run_keeper(ForkPlan p, ContainedTree const& tree, int ended) {
  if (int const joined = tree.join_from_child(); joined != 0) fail_child(p.report, joined);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  (void)::sigaction(tree_keeper::parent_death_signal, &dfl, nullptr);
  if (p.end_with_parent) {
    // At the parent's end the keeper ends its tree and then itself (see tree_keeper::keep).
    if (int const err = tree_keeper::end_with_parent(); err != 0) fail_child(p.report, err);
    if (::getppid() != p.parent) ::_exit(127);
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2})
    (void)::sigaction(sig, &ignore, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  p.parent = ::getpid();
  // A bare clone: no fork handlers run in this copy of a threaded process.
  pid_t const program = static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
  if (program < 0) fail_child(p.report, errno);
  if (program == 0) run_program(p);
  (void)!::write(ended, &program, sizeof program);
  // Nothing of the parent's stays open here: the program's streams end with the program.
  if (ended > 0) (void)::close_range(0, static_cast<unsigned>(ended - 1), 0);
  (void)::close_range(static_cast<unsigned>(ended + 1), ~0U, 0);
  ::_exit(tree_keeper::keep(program, ended) & 0xff);
}

// fork and exec, because posix_spawn can neither ask for a parent-death signal nor join a process
// tree. Between the two the child calls only async-signal-safe functions; a failure before the
// exec comes back through a close-on-exec pipe as its errno.
Result<Started> fork_child(std::string const& program, std::vector<char*> const& argv, std::vector<char*> const& envp,
                           std::string const& cwd, int in, int out, int err, ContainedTree* tree,
                           bool end_with_parent) {
  auto const path = find_program(program);
  if (!path) return os_error(ENOENT);
  Pipe report, ended;
  if (auto opened = open_pipe(report); !opened) return opened.error();
  if (tree != nullptr)
    if (auto opened = open_pipe(ended); !opened) return opened.error();
  ForkPlan const plan{&*path, &argv, &envp, &cwd, in, out, err, end_with_parent, ::getpid(), report.write};
  std::optional<own_children::SpawnWindow> window;
  if (tree != nullptr) window.emplace();
  pid_t const pid = ::fork();
  if (pid < 0) return os_error(errno);
  if (pid == 0) {
    if (tree != nullptr) run_keeper(plan, *tree, ended.write);
    ::setpgid(0, 0);
    run_program(plan);
  }
  // Also here, so a kill of the group cannot come before the child's own call; a keeper leads a
  // session, whose group cannot be changed.
  if (tree == nullptr) ::setpgid(pid, pid);
  ::close(report.release_write());
  ::close(ended.release_write());
  int code = 0;
  ssize_t n;
  do {
    n = ::read(report.read, &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof code)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return os_error(code);
  }
  Started started{pid, pid, UniqueFd()};
  if (tree != nullptr) {
    // The keeper names the program before the program can have run.
    pid_t program_pid = -1;
    do {
      n = ::read(ended.read, &program_pid, sizeof program_pid);
    } while (n < 0 && errno == EINTR);
    started.program = n == static_cast<ssize_t>(sizeof program_pid) ? program_pid : pid;
    started.ended = UniqueFd(ended.release_read());
    (void)::fcntl(started.ended.get(), F_SETFL, ::fcntl(started.ended.get(), F_GETFL) | O_NONBLOCK);
    // Only now, and before the window closes: a keeper that failed has been collected, and its
    // number is no longer its own.
    tree->set_root(pid);
  }
  return started;
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> spawn_child_process(ChildSpawnRequest const& request,
                                                          asio::any_io_executor executor) {
  Pipe in, out, err;
  for (Pipe* p : {&in, &out, &err})
    if (auto opened = open_pipe(*p); !opened) return opened.error();

  SpawnAttributes sa;
  posix_spawn_file_actions_adddup2(&sa.actions, in.read, 0);
  posix_spawn_file_actions_adddup2(&sa.actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&sa.actions, err.write, 2);
  std::string const cwd = request.cwd.string();
  posix_spawn_file_actions_addchdir_np(&sa.actions, cwd.c_str());
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);

  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&sa.attr, 0);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setsigdefault(&sa.attr, &all);

  std::vector<std::string> args;
  args.push_back(request.program);
  args.insert(args.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env = child_environment(request.env_additions);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  Started started;
  std::shared_ptr<ContainedTree> tree;
  if (request.end_with_parent || request.contain_tree) {
    if (request.contain_tree) tree = ContainedTree::create(TreeOptions{request.max_processes});
    auto forked = fork_child(request.program, argv, envp, cwd, in.read, out.write, err.write, tree.get(),
                             request.end_with_parent);
    if (!forked) return forked.error();
    started = std::move(*forked);
  } else {
    pid_t pid = -1;
    bool const search_path = request.program.find('/') == std::string::npos;
    int const rc = search_path
                       ? ::posix_spawnp(&pid, request.program.c_str(), &sa.actions, &sa.attr, argv.data(), envp.data())
                       : ::posix_spawn(&pid, request.program.c_str(), &sa.actions, &sa.attr, argv.data(), envp.data());
    if (rc != 0) return os_error(rc);
    started.child = started.program = pid;
  }

  auto writer = std::make_unique<PipeWriter>(executor, in.release_write());
  auto out_reader = std::make_unique<PipeReader>(executor, out.release_read());
  auto err_reader = std::make_unique<PipeReader>(executor, err.release_read());
  return std::unique_ptr<ChildProcess>(
      std::make_unique<PosixChild>(std::move(started), std::move(tree), std::move(writer), std::move(out_reader),
                                   std::move(err_reader)));
}

}  // namespace norvel::platform
