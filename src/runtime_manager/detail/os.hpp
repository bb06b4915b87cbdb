// The few operating-system services the runtime manager needs: its own executable's path and
// child processes with piped streams.
#pragma once

#include "common/result.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace norvel::runtimes::detail {

Result<std::filesystem::path> current_exe_path();

struct SpawnRequest {
  // An absolute path, or a bare name looked up on PATH the way the system's program search does.
  std::string program;
  std::vector<std::string> args;  // without the program itself
  // Added to (or replacing in) a copy of this process's environment.
  std::vector<std::pair<std::string, std::string>> extra_env;
  bool pipe_stdout = false;
  bool pipe_stderr = false;
};

// A started child: standard input reads from the null device, piped streams are close-on-exec in
// this process, and the child leads a process group of its own. Dropping an unreaped child does
// not kill it: a detached thread waits for it so it never lingers as a zombie.
class ChildProcess {
 public:
  static Result<std::unique_ptr<ChildProcess>> spawn(SpawnRequest const& request);
  ~ChildProcess();
  ChildProcess(ChildProcess const&) = delete;
  ChildProcess& operator=(ChildProcess const&) = delete;

  int pid() const { return pid_; }

  // The read ends of the pipes, handed over once (-1 when not piped or taken already).
  int release_stdout() { return std::exchange(stdout_fd_, -1); }
  int release_stderr() { return std::exchange(stderr_fd_, -1); }
  // A descriptor that becomes readable once the child has ended, handed over once.
  int release_exit_descriptor() { return std::exchange(exit_fd_, -1); }

  // The exit code without waiting; nothing while the child runs. A child ended by a signal
  // gives 128 + the signal number, as shells report it.
  Result<std::optional<int>> try_wait();
  Result<int> wait();
  // Kills this process only (not the ones it started).
  Result<void> kill();

 private:
  ChildProcess(int pid, int out, int err, int exit_fd) : pid_(pid), stdout_fd_(out), stderr_fd_(err), exit_fd_(exit_fd) {}
  int pid_;
  int stdout_fd_;
  int stderr_fd_;
  int exit_fd_;
  bool reaped_ = false;
};

struct CapturedRun {
  int exit_code = 0;
  std::string out;
  std::string err;
  // The limit ran out: the program's process group was killed; the output is what came before.
  bool timed_out = false;
  // The program is ending: the run's process group was killed before its end or its limit.
  bool cancelled = false;
};

// Runs the program to its end, collecting both output streams. With a limit, a program still
// running (or still holding its streams open) when it runs out is killed with its process group.
Result<CapturedRun> run_captured(SpawnRequest request,
                                 std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Ends every captured run now, and any started later, as cancelled: the program is ending, and
// a probe must not hold its end past the time a session manager grants it.
void end_captured_runs();

// Closes a descriptor handed over by ChildProcess.
void close_descriptor(int fd);

}  // namespace norvel::runtimes::detail
