/*
 * Starts a program in a session of its own and hands back an object to poll or kill it. The
 * child's environment is built from this process's own plus the launch's changes. Once its exit is
 * collected, by either has_exited or kill, the object remembers that and no longer touches the
 * pid.
 */
#include "platform/program_launch.hpp"

#include "platform/linux/spawn_plan.hpp"
#include "platform/linux/tree/own_children.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

extern char** environ;

namespace norvel::platform {
namespace {

// Inherited entries that are removed or overridden are left out before the additions go in, so a
// name is not doubled: an inherited "A=1" with A set to 2 leaves just "A=2". A name both removed
// and added is present with its added value.
std::vector<std::string> environment_for(ProgramLaunch const& launch) {
  auto dropped = [&](std::string_view name) {
    if (std::find(launch.env_removals.begin(), launch.env_removals.end(), name) != launch.env_removals.end())
      return true;
    return std::any_of(launch.env_additions.begin(), launch.env_additions.end(),
                       [&](auto const& added) { return added.first == name; });
  };
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (!dropped(entry.substr(0, entry.find('=')))) entries.emplace_back(entry);
  }
  for (auto const& [name, value] : launch.env_additions) entries.push_back(name + "=" + value);
  return entries;
}

class PosixLaunched final : public LaunchedProgram {
 public:
  explicit PosixLaunched(pid_t pid) : pid_(pid) {}
  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }

  Result<bool> has_exited() override {
    if (collected_) return true;
    int status = 0;
    pid_t const r = ::waitpid(pid_, &status, WNOHANG);
    // With WNOHANG, 0 means the child is still running.
    if (r == 0) return false;
    // ECHILD means there is no such child left to wait for, which counts as exited.
    if (r < 0 && errno != ECHILD) return os_error(errno);
    collected_ = true;
    own_children::forget(pid_);
    return true;
  }

  Result<void> kill() override {
    // A collected pid may already belong to another process, so no signal is sent.
    if (collected_) return ok();
    // It leads its own session and so its own process group.
    ::kill(-pid_, SIGKILL);
    int status = 0;
    // Blocks until the killed child is reaped, so it does not remain as a zombie.
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno == EINTR) continue;
      if (errno != ECHILD) return os_error(errno);
      break;
    }
    collected_ = true;
    own_children::forget(pid_);
    return ok();
  }

 private:
  pid_t pid_;
  bool collected_ = false;
};

}  // namespace

Result<std::unique_ptr<LaunchedProgram>> launch_program(ProgramLaunch const& launch) {
  // The first argument serves as both the path to run and argv[0].
  if (launch.argv.empty() || launch.argv.front().empty() || launch.argv.front().front() != '/') {
    return fail("a program is launched by its absolute path");
  }
  SpawnPlan plan(SpawnPlan::Leads::session);
  plan.close_from(3);

  std::vector<std::string> args = launch.argv;
  auto const argv = c_strings(args);
  auto env = environment_for(launch);
  auto const envp = c_strings(env);

  pid_t pid = -1;
  // It lives on its own: neither it nor its session is ever taken for what a tree left behind.
  own_children::SpawnWindow const window;
  int const rc = plan.spawn(pid, args.front().c_str(), argv.data(), envp.data());
  if (rc != 0) return os_error(rc);
  own_children::note_outside_trees(pid);
  return std::unique_ptr<LaunchedProgram>(std::make_unique<PosixLaunched>(pid));
}

}  // namespace norvel::platform
