// Keeping this process's memory from the user's other processes.
#pragma once

#include "common/result.hpp"

namespace norvel::platform {

// Marks this process not dumpable: no other process of the user can trace it, open its memory
// or take its descriptors (root can), and it leaves no core dump. What it forks keeps the mark
// until it runs another program. Idempotent.
Result<void> keep_memory_private();

}  // namespace norvel::platform
