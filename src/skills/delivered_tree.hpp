// What the market delivered into a skill's folder, as a digest of the whole tree kept beside the
// folder, so that an automatic update can tell a skill as delivered from one the user has changed.
#pragma once

#include "common/result.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace norvel::skills {

// ".<folder name>.delivered" in the folder's parent: hidden, so never taken for a skill.
std::filesystem::path delivered_record_path(std::filesystem::path const& skill_folder);

// SHA-256, in lower-case hex, over every entry below the folder in byte order of their relative
// paths: each entry's path and kind, a file's executable bit and content digest, a link's target
// (links are never followed). Any file added, removed, changed or made executable changes it.
Result<std::string> tree_digest(std::filesystem::path const& folder);

// Notes the digests (one or two: a version about to replace the folder's content is noted beside
// the one it replaces, so a run that ends between the two still knows both) as the delivered
// trees of the folder. A failure to write is the caller's to log.
Result<void> record_delivered(std::filesystem::path const& skill_folder, std::vector<std::string> const& digests);

// Whether the folder's tree is one the record names. A missing or unreadable record knows no
// delivered tree, so nothing is taken for delivered on a guess.
bool is_as_delivered(std::filesystem::path const& skill_folder);

// Removes the folder's record; a missing one is no failure.
void forget_delivered(std::filesystem::path const& skill_folder);

}  // namespace norvel::skills
