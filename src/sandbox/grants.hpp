// Work-folder grants to the folder's own profile, application-folder grants to every container,
// and the removal of a work folder's grants.
#pragma once

#include "sandbox/ace_tasks.hpp"
#include "sandbox/sandbox_error.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace norvel::sandbox {

// `sid` is the work folder's profile SID from ensure_profile.
SandboxResult<AceSetup> ensure_workdir_ace(std::filesystem::path const& workdir, SidBytes const& sid);
// Grants every listed folder that exists and is not granted yet to the SID all containers hold.
SandboxResult<AceSetup> ensure_system_aces(std::vector<std::filesystem::path> const& folders);
void system_ace_task(AceTaskProgress& record, std::vector<std::filesystem::path> const& folders, SidBytes const& sid);
// Revokes the recorded grant, deletes the profile and forgets the entry; only a failed save
// fails ("Failed to save store: {}").
Result<void> cleanup_workdir_ace(std::filesystem::path const& workdir);

}  // namespace norvel::sandbox
