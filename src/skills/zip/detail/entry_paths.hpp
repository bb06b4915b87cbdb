// Where an entry name lands under a folder, and whether it stays inside it.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace norvel::zip::detail {

// The path the entry is written to, or nothing when it would leave `target`. "\" and "/" both
// separate; a name that begins at a root, carries a drive letter or names a network share would
// replace the folder and is outside; ".." is folded lexically. Nothing on disk is consulted: the
// entries are placed in a fresh folder, and links already in a folder they are merged into are
// the placement rule's to refuse.
std::optional<std::filesystem::path> join_lexically(std::filesystem::path const& target, std::string_view name);

// Whether a lexically normal path is `folder` (lexically normal too) or below it, by components.
bool lies_within_lexically(std::filesystem::path const& path, std::filesystem::path const& folder);

// Whether the stored name says "folder": it ends with "/" or "\".
bool is_directory_name(std::string_view name);

}  // namespace norvel::zip::detail
