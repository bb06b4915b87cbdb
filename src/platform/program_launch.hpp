// Starting a program that outlives this one while this one can still tell whether it has ended.
#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace norvel::platform {

// A program started in a session of its own, holding only the standard streams of this process.
// Dropping the handle leaves it running.
class LaunchedProgram {
 public:
  virtual ~LaunchedProgram() = default;
  virtual std::uint32_t pid() const = 0;
  // Whether it has ended, without waiting; collects it when it has.
  virtual Result<bool> has_exited() = 0;
  // Ends its process group and collects it; one that has ended already counts as ended.
  virtual Result<void> kill() = 0;
};

struct ProgramLaunch {
  std::vector<std::string> argv;  // the program's absolute path first
  // Laid over this process's environment.
  std::vector<std::pair<std::string, std::string>> env_additions;
  // Names left out of the program's environment.
  std::vector<std::string> env_removals;
};

Result<std::unique_ptr<LaunchedProgram>> launch_program(ProgramLaunch const& launch);

}  // namespace norvel::platform
