// The program's rules for skill packages: the top folder, the skill's name, safe extraction, packing.
#pragma once

#include "extraction/limits.hpp"
#include "extraction/staging.hpp"
#include "skills/zip/skill_limits.hpp"
#include "skills/app_result.hpp"
#include "skills/zip/zip_archive.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace norvel::zip {


// The name of the archive's only top folder, when every entry lies under one first component
// and at least one entry is nested below it. Only headers are read.
std::optional<std::string> zip_top_level_entries(ZipArchive const& archive);

// The value of the first "name:" line of the first entry named SKILL.md (at any depth).
skills::AppResult<std::string> find_skill_name_in_zip(ZipArchive const& archive);

// Writes every entry under `target`; an entry whose path would leave it is left out silently.
// Folders come into being only as directory entries and as parents of files. The entries are
// unpacked beside the folder first, under the shared placement rule and the skill archive limits, and
// merged into it only once all are in place: a failure leaves the folder as it was. A damaged
// entry, a second entry of one name, an empty or "." file name, and an archive over a limit fail.
skills::AppResult<void> extract_skill_zip(ZipArchive const& archive, std::filesystem::path const& target);
// The same, where an entry is also left out unless it lands inside `within` (a folder under
// `target`).
skills::AppResult<void> extract_skill_zip(ZipArchive const& archive, std::filesystem::path const& target,
                                          std::filesystem::path const& within,
                                          extraction::Limits const& limits = skill_archive_limits);

// The extraction of extract_skill_zip(archive, target, within) into a new staging folder beside
// `within`, holding what `within` is to hold; the caller puts it in place.
skills::AppResult<extraction::Staging> stage_skill_zip(ZipArchive const& archive, std::filesystem::path const& target,
                                                    std::filesystem::path const& within,
                                                    extraction::Limits const& limits = skill_archive_limits);

// Packs the folder's files as "<prefix>/<relative path>" entries, deflated, in memory.
skills::AppResult<std::string> zip_skill_folder(std::filesystem::path const& folder, std::string const& prefix);

// The recursive walk of zip_skill_folder: the folder's files, depth first, in listing order.
skills::AppResult<void> add_dir_to_zip(ZipWriter& writer, std::filesystem::path const& folder,
                                       std::string const& prefix, ZipEntryOptions const& options);

}  // namespace norvel::zip
