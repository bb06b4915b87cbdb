// The SKILL.md digests this machine received from the market, so that an automatic update can
// tell a skill as it was delivered from one the user has edited since.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace norvel::skills {

// The record keeps the most recent digests only; older versions are long replaced.
inline constexpr std::size_t kDeliveredVersionsKept = 256;

// "skills_delivered.json" in the configuration folder.
std::filesystem::path delivered_versions_path();

// Notes the digest of the installed descriptor; a descriptor that cannot be read is not noted.
// A record that cannot be written is logged: the skill then waits for the update button.
void record_installed_version(std::filesystem::path const& skill_md);

// Whether the market delivered a SKILL.md with this digest. A missing or unreadable record
// knows no version, so nothing is replaced on a guess.
bool is_delivered_version(std::string const& digest);

}  // namespace norvel::skills
