// Whether a usable Python is there now, and the pip commands for the client's own Python.
#pragma once

#include "runtime_manager/timing.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace norvel::runtimes {

// The interpreter the probe starts through the program search, and the script it runs.
inline constexpr std::string_view probe_program = "python3";
std::string probe_script();

// True when the runtimes folder's Python has its interpreter, or when a Python on PATH outside
// the runtimes folder runs the check script (3.10 or newer, with venv and tkinter). Blocks while
// that Python runs, at most `limit`: a Python that has not answered by then is killed with what
// it started and the answer is false. Its standard input is empty.
bool probe_system_python(std::chrono::milliseconds limit = Timing{}.python_probe_limit);

// A probe begun at the program's start, on a thread of its own, while the windows are being
// built: the start-up gate then waits only for what is left of it instead of for the whole run of
// a Python after the windows. Its answer goes to the first taker only; every later probe runs
// afresh. The object ends with the start-up and, when nothing took the answer, waits for the
// probe so that no probe outlives it (at once after end_probes_for_exit, else at most its limit).
class EarlyPythonProbe {
 public:
  explicit EarlyPythonProbe(std::chrono::milliseconds limit = Timing{}.python_probe_limit);
  ~EarlyPythonProbe();
  EarlyPythonProbe(EarlyPythonProbe const&) = delete;
  EarlyPythonProbe& operator=(EarlyPythonProbe const&) = delete;

 private:
  std::thread thread_;
};

// The answer of the early probe while one is running or done and not yet taken, waiting for it;
// nothing when there is none. A probe that threw rethrows here.
std::optional<bool> take_early_python_probe();

// Kills a probe still running and answers every later one false at once: the program is
// ending, and its end must not wait for a slow Python.
void end_probes_for_exit();

// The shim written for both "pip" and "pip3" when the Python has no pip of its own.
std::string_view pip_shim_content();

// Writes the missing pip and pip3 shims into the client's own Python; failures are only logged.
void ensure_pip_shims();

}  // namespace norvel::runtimes
