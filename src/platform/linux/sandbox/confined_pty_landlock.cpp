// Confined pseudo-terminal children: a Landlock rule set is built here from the allowed folders
// and the child enforces it on itself between fork and exec, so nothing it runs escapes it.
#include "platform/confined_pty.hpp"

#include "platform/process_tree.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <linux/landlock.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace norvel::platform {
namespace {

// Rights and fields of later interface versions than the system headers know.
constexpr std::uint64_t kTruncate = 1ULL << 14;   // version 3
constexpr std::uint64_t kIoctlDev = 1ULL << 15;   // version 5
constexpr std::uint64_t kScopeAbstractUnix = 1ULL << 0;  // version 6
constexpr std::uint64_t kScopeSignal = 1ULL << 1;        // version 6

struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};

constexpr std::uint64_t kRead = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
constexpr std::uint64_t kExecute = LANDLOCK_ACCESS_FS_EXECUTE;
constexpr std::uint64_t kWriteBase = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                                     LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_DIR |
                                     LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK |
                                     LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_SYM;
constexpr std::uint64_t kFileRights =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE | kTruncate | kIoctlDev;

std::uint64_t handled_rights(int abi) {
  std::uint64_t all = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // version 1
  if (abi >= 2) all |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) all |= kTruncate;
  if (abi >= 5) all |= kIoctlDev;
  return all;
}

std::uint64_t write_rights(int abi) {
  std::uint64_t w = kWriteBase;
  if (abi >= 2) w |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) w |= kTruncate;
  return w;
}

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

// What a shell and the programs it starts need besides the granted folders.
std::vector<std::pair<std::string, std::uint64_t>> base_folders(int abi) {
  std::uint64_t const system = kRead | kExecute;
  // Named devices only: the rest of /dev (disks among them) stays out of reach.
  std::uint64_t const devices = kRead | LANDLOCK_ACCESS_FS_WRITE_FILE | (abi >= 3 ? kTruncate : 0) |
                                (abi >= 5 ? kIoctlDev : 0);
  return {{"/usr", system},         {"/bin", system},         {"/sbin", system},        {"/lib", system},
          {"/lib32", system},       {"/lib64", system},       {"/libx32", system},      {"/etc", system},
          {"/proc", kRead},         {"/dev/null", devices},   {"/dev/zero", devices},   {"/dev/full", devices},
          {"/dev/random", devices}, {"/dev/urandom", devices}, {"/dev/tty", devices},   {"/dev/ptmx", devices},
          {"/dev/pts", devices}};
}

Result<void> add_rule(int ruleset, std::filesystem::path const& path, std::uint64_t rights, std::uint64_t handled) {
  UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) return ok();  // nothing there to allow
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return call_failed("fstat", errno);
  if (!S_ISDIR(st.st_mode)) rights &= kFileRights;
  rights &= handled;
  if (rights == 0) return ok();
  landlock_path_beneath_attr attr{};
  attr.allowed_access = rights;
  attr.parent_fd = fd.get();
  if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &attr, 0) != 0)
    return call_failed("landlock_add_rule", errno);
  return ok();
}

Result<UniqueFd> build_ruleset(Confinement const& confinement) {
  int const abi = confinement_abi();
  if (abi < 1) return fail("landlock_create_ruleset failed: the kernel offers no confinement");
  RulesetAttr attr{handled_rights(abi), 0, abi >= 6 ? (kScopeAbstractUnix | kScopeSignal) : 0};
  std::size_t const size = abi >= 6 ? sizeof(RulesetAttr) : (abi >= 4 ? 16 : 8);
  UniqueFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0)));
  if (!ruleset) return call_failed("landlock_create_ruleset", errno);
  for (auto const& [path, rights] : base_folders(abi))
    if (auto r = add_rule(ruleset.get(), path, rights, attr.handled_access_fs); !r) return r.error();
  for (auto const& f : confinement.folders) {
    std::uint64_t rights = 0;
    if (f.read) rights |= kRead;
    if (f.write) rights |= write_rights(abi);
    if (f.execute) rights |= kExecute;
    if (auto r = add_rule(ruleset.get(), f.path, rights, attr.handled_access_fs); !r) return r.error();
  }
  return ruleset;
}

class Reader final : public ByteReader {
 public:
  Reader(UniqueFd master, UniqueFd hangup) : master_(std::move(master)), hangup_(std::move(hangup)) {}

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
        if (errno == EIO) return std::size_t{0};  // no holder of the terminal is left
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

class Writer final : public ByteWriter {
 public:
  explicit Writer(UniqueFd fd) : fd_(std::move(fd)) {}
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
  Result<void> flush() override { return ok(); }

 private:
  UniqueFd fd_;
};

class Child final : public ConfinedPtyChild {
 public:
  Child(pid_t pid, UniqueFd master, UniqueFd writer, UniqueFd hangup_read, UniqueFd hangup_write)
      : pid_(pid),
        tree_(adopt_session_leader(pid)),
        reader_(std::make_unique<Reader>(std::move(master), std::move(hangup_read))),
        writer_(std::make_unique<Writer>(std::move(writer))),
        hangup_(std::move(hangup_write)) {}

  ~Child() override {
    hangup_.reset();
    std::lock_guard lock(mutex_);
    tree_.reset();
  }

  int pid() const override { return pid_; }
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
        code = info.si_code == CLD_EXITED ? static_cast<std::uint32_t>(info.si_status)
                                          : 128u + static_cast<std::uint32_t>(info.si_status);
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

struct ChildFailure {
  int step;
  int err;
};
constexpr std::array<char const*, 7> kChildSteps{"setsid", "ioctl(TIOCSCTTY)",       "dup2",  "chdir",
                                                 "prctl(PR_SET_NO_NEW_PRIVS)", "landlock_restrict_self", "execve"};

[[noreturn]] void child_fail(int status_fd, int step) {
  ChildFailure f{step, errno};
  (void)!::write(status_fd, &f, sizeof f);
  _exit(127);
}

// Between fork and exec only async-signal-safe calls: everything is prepared before.
[[noreturn]] void run_child(int slave, int status_fd, int ruleset, char const* program, char* const* argv,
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
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) child_fail(status_fd, 4);
  if (::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) child_fail(status_fd, 5);
  execve(program, argv, envp);
  child_fail(status_fd, 6);
}

}  // namespace

int confinement_abi() {
  long const v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return v < 0 ? 0 : static_cast<int>(v);
}

Result<std::unique_ptr<ConfinedPtyChild>> open_confined_pty_child(PtyOpenRequest const& request,
                                                                  Confinement const& confinement) {
  auto ruleset = build_ruleset(confinement);
  if (!ruleset) return ruleset.error();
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
    run_child(slave.get(), status_write.get(), ruleset->get(), program.c_str(), argv.data(), env_for_child, cwd);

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
    auto const step = static_cast<std::size_t>(std::clamp(failure.step, 0, 6));
    return call_failed(kChildSteps[step], failure.err);
  }
  return std::unique_ptr<ConfinedPtyChild>(std::make_unique<Child>(
      pid, std::move(master), std::move(writer), std::move(hangup_read), std::move(hangup_write)));
}

}  // namespace norvel::platform
