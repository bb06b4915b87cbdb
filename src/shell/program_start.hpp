// Starting a program of our own choosing (the program itself, for a restart) through the shell.
#pragma once

#include "common/result.hpp"
#include "shell/app_handle.hpp"

#include <string>
#include <vector>

namespace norvel::shell {

// Starts a program by its argument vector, the program's absolute path first, detached so that
// it outlives this process. Waits for the main loop unless called on it.
Result<void> start_program(AppHandle const& app, std::vector<std::string> argv);

}  // namespace norvel::shell
