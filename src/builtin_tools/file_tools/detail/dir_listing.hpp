// One directory's entries with their types already looked up, so that a listing can be made on
// another thread ahead of the walk that uses it.
#pragma once

#include "common/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::tools::detail {

struct ListedEntry {
  enum class Type : unsigned char { directory, file, other };  // links followed
  std::string path;         // the folder's path joined with the name
  std::size_t name_at = 0;  // where the name starts in `path`
  Type type = Type::other;
  bool is_link = false;
  std::string link_target;  // canonical target of a link that was resolved; empty otherwise
  // In a pinned listing, the path to open the entry by: inside the listed folder's own path,
  // or the link's target; no link lies along it.
  std::string open_path;

  std::string_view name() const { return std::string_view(path).substr(name_at); }
};

using Listing = std::vector<ListedEntry>;

// The entries in the order the system lists them. Entries that cannot be examined come back as
// `other`; a listing that breaks off keeps what was read. Links to folders are always resolved,
// links to files only with `resolve_file_links`. Fails only when the folder cannot be opened.
Result<Listing> list_directory(std::string const& dir, bool resolve_file_links);

// The same listing, with the folder opened at `pinned` (its path with every link resolved)
// without following a link, so a link swapped in along that path fails the listing instead of
// listing another folder; the entries' paths are still built from `dir`.
Result<Listing> list_pinned_directory(std::string const& dir, std::string const& pinned, bool resolve_file_links);

}  // namespace norvel::tools::detail
