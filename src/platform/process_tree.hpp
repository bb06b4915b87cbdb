// A child process together with every process it starts, killed as one.
#pragma once

#include "common/result.hpp"

#include <memory>

namespace norvel::platform {

// Owned by shared references. Dropping the last one kills whatever is still alive in the tree
// and collects the child's exit status, so no process of a session outlives its last owner.
class ProcessTree {
 public:
  virtual ~ProcessTree() = default;

  // Kills every process of the tree now. An error names a process that could not be killed
  // (one that changed its user, for example); the others are killed all the same.
  virtual Result<void> terminate() = 0;
};

// Takes over a child of this process that leads a session of its own (it called setsid before
// running its program, or it is a keeper that did and started the program below it). Only that
// child is ever waited for. The tree is every process of that session and every descendant of
// the child; a kill holds the child still first and ends it last.
std::shared_ptr<ProcessTree> adopt_session_leader(int pid);

}  // namespace norvel::platform
