// Container identities of the sandbox: profiles the system keeps, each with a SID-like id.
#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace norvel::platform {

// A security identifier in its binary form: revision, sub-authority count, six authority bytes,
// then the sub-authorities as little-endian 32-bit numbers.
using SidBytes = std::vector<std::uint8_t>;

// S-1-15-2-1: the identity every container holds besides its own, so a grant to it reaches
// every profile.
SidBytes all_containers_sid();

// The SID of a profile, derived from its name alone (the same name always gives the same SID):
// S-1-15-2 followed by seven sub-authorities taken from the SHA-256 digest of the name.
SidBytes container_sid_for_name(std::string const& name);

// "S-1-15-2-…" as the desktop writes SIDs; empty for bytes that are not a well-formed SID.
std::string sid_string(SidBytes const& sid);

struct ProfileOpened {
  bool created = false;  // false: the profile existed already
  SidBytes sid;
};

// The system's store of container profiles. Profiles outlive the processes that ran in them.
class ContainerProfiles {
 public:
  virtual ~ContainerProfiles() = default;

  // Creates the profile, or opens the existing one of that name. Errors carry the system's text.
  virtual Result<ProfileOpened> create_or_open(std::string const& name, std::string const& display_name,
                                               std::string const& description) = 0;
  // Deletes the profile; an error when there is none or it cannot be removed.
  virtual Result<void> remove(std::string const& name) = 0;
};

// Profiles kept as one record file each under `root`, which is created when missing.
std::shared_ptr<ContainerProfiles> file_container_profiles(std::filesystem::path root);

}  // namespace norvel::platform
