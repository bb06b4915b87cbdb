// Linux side of detail/os.hpp: /proc for the executable, posix_spawn and pidfd for children.
#include "runtime_manager/detail/os.hpp"

#include "platform/linux/spawn_plan.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
// This glibc's header lacks its C-linkage wrapper.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>

extern char** environ;

namespace norvel::runtimes::detail {
namespace {

// Folds a waitpid status into one number: exit(3) gives 3, death by SIGKILL (9) gives 137. Any
// other status gives -1, which lies outside both ranges.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// name=value strings: this process's environment with the request's variables laid over it.
std::vector<std::string> child_environment(std::vector<std::pair<std::string, std::string>> const& extra) {
  std::map<std::string, std::string> vars;
  // The map sorts by name, so this list keeps the order in which names first appeared. With A=1,
  // B=2 in the environment and B=3, C=4 in `extra`, the result is A=1, B=3, C=4.
  std::vector<std::string> order;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(entry.substr(0, eq));
    if (vars.emplace(name, std::string(entry.substr(eq + 1))).second) order.push_back(name);
  }
  for (auto const& [name, value] : extra) {
    // The later value wins here, while emplace above keeps the first; a replaced name holds its
    // place, as only a new one is appended.
    if (vars.insert_or_assign(name, value).second) order.push_back(name);
  }
  std::vector<std::string> out;
  out.reserve(order.size());
  for (auto const& name : order) out.push_back(name + "=" + vars[name]);
  return out;
}

// Owns nothing: whoever holds a Pipe closes its ends. -1 marks an end that is not open.
struct Pipe {
  int read = -1;
  int write = -1;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return os_error(errno);
  return Pipe{fds[0], fds[1]};
}

// The reset to -1 makes a second call do nothing; by then the number may belong to another
// descriptor.
void close_if_open(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Result<std::filesystem::path> current_exe_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return os_error(ec);
  return path;
}

void close_descriptor(int fd) {
  if (fd >= 0) ::close(fd);
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(SpawnRequest const& request) {
  Pipe out, err;
  auto cleanup = [&] {
    close_if_open(out.read);
    close_if_open(out.write);
    close_if_open(err.read);
    close_if_open(err.write);
  };
  if (request.pipe_stdout) {
    auto p = make_pipe();
    if (!p) return p.error();
    out = *p;
  }
  if (request.pipe_stderr) {
    auto p = make_pipe();
    if (!p) {
      cleanup();
      return p.error();
    }
    err = *p;
  }

  // As leader of its own group the child has a pid that is also the group id, which run_captured
  // relies on when it kills with a negative pid.
  platform::SpawnPlan plan(platform::SpawnPlan::Leads::group);
  plan.open(0, "/dev/null", O_RDONLY);
  if (request.pipe_stdout)
    plan.dup2(out.write, 1);
  else
    plan.open(1, "/dev/null", O_WRONLY);
  if (request.pipe_stderr)
    plan.dup2(err.write, 2);
  else
    plan.open(2, "/dev/null", O_WRONLY);
  // Only the three streams.
  plan.close_from(3);

  std::vector<std::string> args;
  args.push_back(request.program);
  args.insert(args.end(), request.args.begin(), request.args.end());
  auto const argv = platform::c_strings(args);
  std::vector<std::string> env = child_environment(request.extra_env);
  auto const envp = platform::c_strings(env);

  pid_t pid = -1;
  // A bare "uv" is searched for; "./uv" or "/usr/bin/uv" is used as it stands.
  bool const search = request.program.find('/') == std::string::npos;
  int const rc = plan.spawn(pid, request.program.c_str(), argv.data(), envp.data(), search);
  // The child has its own copies by now. A write end left open here would keep the reader from
  // ever seeing the end of the stream. The ends are -1 afterwards, so cleanup() below closes just
  // the read ends.
  close_if_open(out.write);
  close_if_open(err.write);
  if (rc != 0) {
    cleanup();
    return os_error(rc);
  }
  // Nobody has waited for the child yet, so the pid still means this child even if it has ended
  // already.
  int const exit_fd = ::pidfd_open(pid, 0);  // close-on-exec already
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, out.read, err.read, exit_fd));
}

ChildProcess::~ChildProcess() {
  close_if_open(stdout_fd_);
  close_if_open(stderr_fd_);
  close_if_open(exit_fd_);
  if (!reaped_) {
    int const pid = pid_;
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
}

Result<std::optional<int>> ChildProcess::try_wait() {
  // Once reaped, the pid may be given to another process, so waitpid must not be called with it
  // again.
  if (reaped_) return fail("the process has been waited for already");
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return os_error(errno);
  if (r == 0) return std::optional<int>();
  reaped_ = true;
  return std::optional<int>(exit_code_of(status));
}

Result<int> ChildProcess::wait() {
  if (reaped_) return fail("the process has been waited for already");
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return os_error(errno);
  reaped_ = true;
  return exit_code_of(status);
}

Result<void> ChildProcess::kill() {
  // A reaped pid could name a stranger by now, so no signal is sent. An ended but unreaped child
  // still holds its pid.
  if (reaped_) return ok();
  if (::kill(pid_, SIGKILL) != 0) return os_error(errno);
  return ok();
}

namespace {

// Readable for good once the program starts to end: nothing ever reads its count back.
int ending_fd() {
  // Made on first use by whichever side comes first, so a run started after end_captured_runs
  // still finds it readable.
  static int const fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

}  // namespace

void end_captured_runs() {
  std::uint64_t const one = 1;
  [[maybe_unused]] auto written = ::write(ending_fd(), &one, sizeof one);
}

Result<CapturedRun> run_captured(SpawnRequest request, std::optional<std::chrono::milliseconds> limit) {
  request.pipe_stdout = true;
  request.pipe_stderr = true;
  auto child = ChildProcess::spawn(request);
  if (!child) return child.error();
  auto const deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  CapturedRun run;
  pollfd fds[3] = {{(*child)->release_stdout(), POLLIN, 0}, {(*child)->release_stderr(), POLLIN, 0},
                   {ending_fd(), POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = 2;
  char buffer[4096];
  while (open_count > 0) {
    int wait_ms = -1;
    if (limit) {
      // Rounded up, so 0.4 ms left waits 1 ms instead of ending the run early. A deadline already
      // passed is clamped to 0, since poll takes a negative time as no limit.
      auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    }
    int const ready = ::poll(fds, 3, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // What the program started may hold the streams open as well, so the whole group goes.
    if (ready == 0 && limit) {
      ::kill(-(*child)->pid(), SIGKILL);
      run.timed_out = true;
      break;
    }
    if (fds[2].revents != 0) {
      ::kill(-(*child)->pid(), SIGKILL);
      run.cancelled = true;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // poll skips entries with a negative descriptor. Any event counts, not just POLLIN: a
      // hang-up without data must reach read, whose 0 closes the stream and lowers open_count.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (int i = 0; i < 2; ++i) close_if_open(fds[i].fd);
  // A killed child must be reaped too. Its code is then 137, unless it had ended by itself before
  // the kill.
  auto code = (*child)->wait();
  if (!code) return code.error();
  run.exit_code = *code;
  return run;
}

}  // namespace norvel::runtimes::detail
