// Finding runtimes: on the system search path or in the runtimes folder, launch commands, and the
// folders that go in front of PATH for child processes.
#pragma once

#include "common/result.hpp"
#include "runtime_manager/specs.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::runtimes {

// A regular file (links followed) that someone may execute.
bool is_executable_file(std::filesystem::path const& p);

// Every executable file called `name` on PATH, in PATH order (empty entries, which would mean
// the current folder, are not searched). The first whose lower-cased path contains neither
// "windowsapps" nor "runtimes" is the answer; nothing otherwise.
std::optional<std::filesystem::path> find_in_system_path(std::string_view name);

// `name` inside `dir` when an entry of that path exists.
std::optional<std::filesystem::path> find_exe_in_dir(std::filesystem::path const& dir, std::string_view name);

// The row's folder under the runtimes folder when its executable is there; else a hit on PATH
// that lies outside the runtimes folder; else Missing.
RuntimeStatus detect_runtime(RuntimeSpec const& spec, std::optional<std::filesystem::path> const& runtimes);

// One entry per row, uv then node.
std::vector<DetectedRuntime> detect_all_runtimes();

// The absolute path of a launch command; for uv, uvx, node, npm, npx and python the program's own
// runtime comes before the system's. Errors: "{} not found. uv python install 3.11 may have
// failed." for python and python3, "{} not found. Please install it or ensure it's in PATH." for
// the rest.
Result<std::filesystem::path> resolve_command_path(std::string_view command);

// The Python folder and its scripts folder, each runtime found in the runtimes folder, then every
// skill folder; in that order, not de-duplicated.
std::vector<std::filesystem::path> runtime_path_entries();

// The skills folder comes from the skills subsystem, which registers its lookup at start-up.
// Until then the lookup answers an error and no skill folder is added.
using SkillsDirLookup = std::function<Result<std::filesystem::path>()>;
void set_skills_dir_lookup(SkillsDirLookup lookup);

}  // namespace norvel::runtimes
