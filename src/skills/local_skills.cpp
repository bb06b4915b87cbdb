/*
 * Reads what is on disk under the skills folder and turns it into skill records, a hash lookup and
 * environment variables. The scan and the hash lookup each walk the folder afresh, so a change on
 * disk shows at the next call. A descriptor that cannot be read or parsed costs only its own
 * entry. Apart from the parser, the functions report no failure to their callers: an empty result
 * can mean that nothing is there or that it could not be read.
 */
#include "skills/local_skills.hpp"

#include "common/fs_utils.hpp"
#include "common/utf8.hpp"
#include "skills/detail/console.hpp"
#include "skills/detail/sha256.hpp"
#include "skills/skills_dir.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace norvel::skills {

namespace fs = std::filesystem;

namespace {

bool is_hidden_entry(fs::path const& entry) {
  std::string const name = entry.filename().string();
  return !name.empty() && name.front() == '.';
}

// The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b": a final
// newline adds no empty line, and empty text gives no lines at all.
std::vector<std::string_view> descriptor_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto const end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Resolves links where it can and otherwise keeps the path as given. The slashes are turned first
// because the prefix is matched in its forward form: "\\?\C:\skills\a\SKILL.md" ends as
// "C:/skills/a/SKILL.md".
std::string listed_path(fs::path const& descriptor) {
  std::error_code ec;
  fs::path resolved = fs::canonical(descriptor, ec);
  std::string text = common::lossy_utf8((ec ? descriptor : resolved).string());
  std::replace(text.begin(), text.end(), '\\', '/');
  while (text.starts_with("//?/")) text.erase(0, 4);
  return text;
}

}  // namespace

Result<common::SkillItem> parse_skill_md(fs::path const& descriptor) {
  auto text = common::read_utf8_file(descriptor);
  if (!text) return fail("Failed to read file: {}", text.error().message);
  auto const lines = descriptor_lines(*text);
  if (lines.empty() || common::trim_unicode(lines.front()) != "---") {
    return fail("Invalid frontmatter: missing opening ---");
  }
  // Starting one past the first line is valid because an empty list was refused above, and it
  // keeps the opening marker from being taken for the closing one.
  auto const closing = std::find_if(lines.begin() + 1, lines.end(),
                                    [](std::string_view l) { return common::trim_unicode(l) == "---"; });
  if (closing == lines.end()) return fail("Invalid frontmatter: missing closing ---");

  std::optional<std::string> name;
  std::optional<std::string> description;
  // This is a line match, not a YAML parser: "name: a: b" gives "a: b", and quotes stay in the
  // value. Indentation is trimmed before the match, so a nested "name:" counts too, and the last
  // match wins. A key with nothing after it counts as present with an empty value.
  for (auto it = lines.begin() + 1; it != closing; ++it) {
    std::string_view const line = common::trim_unicode(*it);
    if (line.starts_with("name:")) {
      name = std::string(common::trim_unicode(line.substr(5)));
    } else if (line.starts_with("description:")) {
      description = std::string(common::trim_unicode(line.substr(12)));
    }
  }
  if (!name) return fail("Missing 'name' in frontmatter");
  if (!description) return fail("Missing 'description' in frontmatter");
  return common::SkillItem{std::move(*name), std::move(*description), listed_path(descriptor)};
}

std::vector<common::SkillItem> scan_local_skills() {
  auto folder = get_skills_dir();
  if (!folder) {
    detail::print_err(fmt::format("[Skills] Failed to get skills directory: {}", folder.error().message));
    return {};
  }
  detail::print_out(fmt::format("[Skills] Scanning directory: {}", folder->string()));

  std::error_code ec;
  if (!fs::exists(*folder, ec)) {
    detail::print_out("[Skills] Skills directory does not exist, creating it");
    fs::create_directories(*folder, ec);
    if (ec) detail::print_err(fmt::format("[Skills] Failed to create skills directory: {}", os_error(ec).message));
    // A folder just created holds no skills, and one that could not be created cannot be listed,
    // so both end here.
    return {};
  }

  fs::directory_iterator it(*folder, ec);
  if (ec) {
    detail::print_err(fmt::format("[Skills] Failed to read skills directory: {}", os_error(ec).message));
    return {};
  }
  std::vector<common::SkillItem> skills;
  // The error-code form of increment keeps a listing that breaks off from throwing; the skills
  // found until then are still returned.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Kept apart from `ec`, so that an entry that cannot be examined is skipped without ending the
    // walk.
    std::error_code entry_ec;
    // Hidden entries are the program's own work (an install under way, the old version on its way
    // out, a download), never a skill.
    if (is_hidden_entry(it->path())) continue;
    if (!fs::is_directory(it->path(), entry_ec)) continue;
    fs::path const descriptor = it->path() / "SKILL.md";
    if (!fs::exists(descriptor, entry_ec)) continue;
    auto item = parse_skill_md(descriptor);
    if (!item) {
      detail::print_err(fmt::format("[Skills] Failed to parse {}: {}", descriptor.string(), item.error().message));
      continue;
    }
    detail::print_out(fmt::format("[Skills] Found skill: {} - {}", item->name, item->description));
    skills.push_back(std::move(*item));
  }
  return skills;
}

// Hashes the raw bytes and never parses them, so a folder with broken front matter can still
// match, and a changed line ending is enough to miss. The result is the folder's name, which may
// differ from the "name:" inside the descriptor.
std::optional<std::string> find_installed_skill_by_hash(std::string const& hash) {
  auto folder = get_skills_dir();
  if (!folder) return std::nullopt;
  std::error_code ec;
  if (!fs::exists(*folder, ec)) return std::nullopt;
  fs::directory_iterator it(*folder, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (is_hidden_entry(it->path()) || !fs::is_directory(it->path(), entry_ec)) continue;
    auto bytes = common::read_file_bytes(it->path() / "SKILL.md");
    if (!bytes) continue;
    if (detail::sha256_hex(*bytes) == hash) return common::lossy_utf8(it->path().filename().string());
  }
  return std::nullopt;
}

std::map<std::string, std::string> load_skills_env() {
  auto folder = get_skills_dir();
  if (!folder) {
    detail::print_err(fmt::format("[Skills] Failed to get skills dir for env loading: {}", folder.error().message));
    return {};
  }
  fs::path const file = *folder / "env.json";
  std::error_code ec;
  if (!fs::exists(file, ec)) return {};
  auto text = common::read_utf8_file(file);
  if (!text) {
    detail::print_err(fmt::format("[Skills] Failed to read env.json: {}", text.error().message));
    return {};
  }
  auto entries = common::read_skills_env(*text);
  if (!entries) {
    detail::print_err(fmt::format("[Skills] Failed to parse env.json: {}", entries.error().message));
    return {};
  }
  // Read once, so every variable of one load comes from the same side.
  std::string_view const mode = skills_mode();
  detail::print_out(fmt::format("[Skills] Loading env.json (mode={})", mode));
  std::map<std::string, std::string> env;
  for (auto const& [name, entry] : *entries) {
    detail::print_out(fmt::format("[Skills] ENV: {}", name));
    // An entry with dev "a" and build "b" gives "a" in mode "dev" and "b" otherwise. The chosen
    // value is taken even when it is empty; there is no fallback to the other side.
    env[name] = mode == "dev" ? entry.dev : entry.build;
  }
  return env;
}

common::OrderedJson list_local_skills_cmd() {
  common::OrderedJson out = common::OrderedJson::array();
  for (auto const& item : common::collect_skill_items(scan_local_skills())) out.push_back(item);
  return out;
}

}  // namespace norvel::skills
