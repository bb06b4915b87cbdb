// Short-lived helper programs whose output is read as it comes.
#pragma once

#include "common/result.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace norvel::platform {

struct PipedProgram {
  std::filesystem::path program;  // run as it is, never looked up on PATH
  std::vector<std::string> args;  // after the program's own name
  std::map<std::string, std::string> env;  // laid over this process's environment
};

// Standard output and standard error go to pipes read through next_output(); standard input
// is empty. The program leads a process group of its own.
class PipedChild {
 public:
  // A program still running is killed with its group, and the child is collected.
  virtual ~PipedChild() = default;

  enum class Next { Data, Idle, End };
  // Waits at most `limit` for output of either stream and appends what one read gives to
  // `out` (Data), or reports that nothing came (Idle) or that both streams have ended (End).
  virtual Result<Next> next_output(std::string& out, std::chrono::milliseconds limit) = 0;
  // Kills the program's process group.
  virtual void kill() = 0;
  // Waits at most `limit` for the program to end; true when it has.
  virtual bool wait_exit(std::chrono::milliseconds limit) = 0;
};

// Errors read "{call} failed: {os error}".
Result<std::unique_ptr<PipedChild>> spawn_piped(PipedProgram const& request);

}  // namespace norvel::platform
