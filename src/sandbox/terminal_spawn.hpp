// The sandboxed launch in the form the terminal sessions call it.
#pragma once

#include "ht_integration/neighbours.hpp"

#include <string>

namespace norvel::sandbox {

// spawn_in_appcontainer for a terminal session: the keeper runs the guard.
Result<terminal::SandboxChild> spawn_for_terminal(terminal::SandboxSpawnRequest request, std::string command);

}  // namespace norvel::sandbox
