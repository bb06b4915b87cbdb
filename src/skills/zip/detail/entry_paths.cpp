/*
 * Decides by text alone where an archive entry's name lands under a folder, and gives nothing for
 * a name that would end up outside it.
 */
#include "skills/zip/detail/entry_paths.hpp"

#include "platform/paths.hpp"

#include <string>

namespace norvel::zip::detail {

namespace fs = std::filesystem;

namespace {

bool has_drive_letter(std::string_view name) {
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

}  // namespace

std::optional<fs::path> join_lexically(fs::path const& target, std::string_view name) {
  std::string const posix = platform::zip_entry_name_to_posix(name);
  if (!posix.empty() && posix.front() == '/') return std::nullopt;
  if (has_drive_letter(posix)) return std::nullopt;
  // Folding ".." before the comparison is what makes the test meaningful: under "/t/skills" the
  // name "a/../b" becomes "/t/skills/b" and passes, while "a/../../x" becomes "/t/x" and is
  // refused.
  fs::path const joined = platform::normalize_lexically(target / fs::path(posix));
  if (!platform::lexically_within(joined, platform::normalize_lexically(target))) return std::nullopt;
  return joined;
}

bool lies_within_lexically(fs::path const& path, fs::path const& folder) {
  return platform::lexically_within(path, folder);
}

bool is_directory_name(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

}  // namespace norvel::zip::detail
