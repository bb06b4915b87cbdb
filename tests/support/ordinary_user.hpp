// Tests of what holds against the user's own powers run as an ordinary user: root can trace and
// read any process, so run as root (as CI runs) such a test proves nothing. As root, a test
// runs one case of its own binary again as "nobody" (setpriv), with a scratch HOME and
// configuration folder that user owns, in a mount namespace of its own whose /dev/net/tun that
// user may open (a sandboxed shell's network needs it); as an ordinary user it runs the case here.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace norvel::test {

inline constexpr char const* kOrdinaryUserRun = "NORVEL_ORDINARY_USER_RUN";
inline constexpr uid_t kNobody = 65534;

// Whether this process is the inner run of as_ordinary_user (a case that only it may run).
inline bool inner_ordinary_run() {
  return std::getenv(kOrdinaryUserRun) != nullptr;
}

struct OrdinaryRun {
  int status = -1;  // the inner run's exit status (0: the case passed)
  std::string output;
};

// Runs the case `filter` of this binary as nobody and gives how it ended; none when this process
// is not root (the caller runs the case's body itself then). A case that counts the user's
// processes runs as a `uid` of its own instead: nobody's are every such case's at once.
inline std::optional<OrdinaryRun> as_ordinary_user(std::string const& filter, uid_t uid = kNobody) {
  if (::geteuid() != 0) return std::nullopt;
  namespace fs = std::filesystem;
  char scratch_template[] = "/tmp/norvel-ordinary-XXXXXX";
  if (::mkdtemp(scratch_template) == nullptr) return OrdinaryRun{-1, "mkdtemp failed"};
  fs::path const scratch = scratch_template;
  for (char const* sub : {"home", "config", "data", "tmp"}) fs::create_directories(scratch / sub);
  for (auto const& e : fs::recursive_directory_iterator(scratch))
    (void)::chown(e.path().c_str(), uid, uid);
  (void)::chown(scratch.c_str(), uid, uid);
  fs::path const self = fs::read_symlink("/proc/self/exe");
  fs::path const log = scratch / "output";
  std::string const script =
      "mount -t tmpfs -o mode=755 tmpfs /dev/net && mknod -m 666 /dev/net/tun c 10 200 && cd "
      "\"$1\" && "
      "exec setpriv --reuid=\"$5\" --regid=\"$5\" --clear-groups \"$2\" --gtest_filter=\"$3\" "
      ">\"$4\" 2>&1";
  std::vector<std::string> args{
      "/usr/bin/unshare", "--mount", "--propagation", "private", "--",
      "/bin/sh",          "-c",      script,          "sh",      scratch.string(),
      self.string(),      filter,    log.string(),    std::to_string(uid)};
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string const entry(*e);
    bool replaced = false;
    for (char const* name :
         {"HOME=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "TMPDIR=", "TEST_TMPDIR="})
      replaced = replaced || entry.starts_with(name);
    if (!replaced) env_text.push_back(entry);
  }
  env_text.push_back("HOME=" + (scratch / "home").string());
  env_text.push_back("XDG_CONFIG_HOME=" + (scratch / "config").string());
  env_text.push_back("XDG_DATA_HOME=" + (scratch / "data").string());
  env_text.push_back("TMPDIR=" + (scratch / "tmp").string());
  env_text.push_back("TEST_TMPDIR=" + (scratch / "tmp").string());
  env_text.push_back(std::string(kOrdinaryUserRun) + "=1");
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  OrdinaryRun run;
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  run.output = text.str();
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return run;
}

// The case `filter` of this binary, run as as_ordinary_user runs it, passed; or, when this process
// is an ordinary user already, `body` (the case's own body) ran here.
template <class Body>
void expect_passes_as_ordinary_user(std::string const& filter, Body body) {
  auto run = as_ordinary_user(filter);
  if (!run) {
    body();
    return;
  }
  EXPECT_EQ(run->status, 0) << run->output;
  EXPECT_NE(run->output.find("[  PASSED  ] 1 test."), std::string::npos) << run->output;
}

}  // namespace norvel::test
