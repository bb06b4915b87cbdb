// Container profiles: one per work folder and one per flow, named by a hash, created on first use.
#pragma once

#include "platform/sandbox_identity.hpp"
#include "sandbox/sandbox_error.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace norvel::sandbox {

using platform::SidBytes;

// FNV-1a, 64 bits, over the bytes as they are.
std::uint64_t fnv1a64(std::string_view bytes);

// "NorvelSandbox-" and the hash of the folder's canonical path (the text as given when it
// cannot be resolved), 16 lower-case hex digits. Paths compare exactly here, as the file
// system does, so no case folding.
std::string workdir_profile_name(std::filesystem::path const& workdir);
// "NorvelFlow-" and the hash of the flow id in lower case (full Unicode mapping).
std::string flow_profile_name(std::string_view flow_id);

// The profiles of this process; the system's record store unless replaced.
std::shared_ptr<platform::ContainerProfiles> container_profiles();
void set_container_profiles(std::shared_ptr<platform::ContainerProfiles> profiles);

// Creates the profile or opens the existing one, giving its SID.
SandboxResult<SidBytes> ensure_profile(std::string const& name);
// The deletions report success whatever the system answers; a refusal reaches the debug log.
void delete_profile(std::string const& name);
void delete_workdir_profile(std::filesystem::path const& workdir);
void delete_flow_profile(std::string const& flow_id);

}  // namespace norvel::sandbox
