// Reading the skills folder: the SKILL.md descriptors, installed versions by hash, and env.json.
#pragma once

#include "common/json_writer.hpp"
#include "common/records/skills.hpp"
#include "common/result.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace norvel::skills {

// The front matter of one SKILL.md: both "name:" and "description:" are required.
Result<common::SkillItem> parse_skill_md(std::filesystem::path const& descriptor);

// The skills of the skills folder in enumeration order; creates the folder when it is missing.
// An entry whose name begins with "." is never a skill. Never fails: problems go to the standard
// streams and make the list shorter.
std::vector<common::SkillItem> scan_local_skills();

// The folder name of the first skill whose SKILL.md bytes have exactly this lower-case hex
// SHA-256; nothing when none has, or the folder cannot be read.
std::optional<std::string> find_installed_skill_by_hash(std::string const& hash);

// env.json's variables for the current mode; empty on any failure.
std::map<std::string, std::string> load_skills_env();

// The page command: the listing with each skill's hash, as a JSON array.
common::OrderedJson list_local_skills_cmd();

}  // namespace norvel::skills
