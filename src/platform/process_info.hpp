// Facts about the running process: its executable, its id, and threads with a chosen stack size.
#pragma once

#include "common/result.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace norvel::platform {

// The absolute path of the running executable; the error carries the system's text.
Result<std::filesystem::path> current_exe_path();

// The id of this process.
unsigned long current_pid();

// Whether a process with this id exists now (of any user); false for ids that cannot be one.
bool process_exists(unsigned long pid);

// The processor time the calling thread has used so far (user and system).
std::chrono::nanoseconds current_thread_cpu_time();

// Runs `body` on a new thread with the given stack size and name (cut to what the system allows)
// and waits for it. Fails only when the thread cannot be started.
Result<void> run_on_thread_with_stack(std::string const& name, std::size_t stack_bytes,
                                      std::function<void()> body);

}  // namespace norvel::platform
