// Path rules in one place: lexical normalisation, resolving as the kernel does, containment, zip names.
#pragma once

#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace norvel::platform {

// POSIX rules throughout: "/" separates, names compare exactly (case-sensitive), and there are
// no drive letters or UNC forms. Where the desktop rules name those, these are their equivalents.

// Removes "." and folds ".." into the component before it, without touching the disk; ".." at
// the root stays at the root, leading ".." of a relative path are kept, a trailing separator
// is dropped.
std::filesystem::path normalize_lexically(std::filesystem::path const& p);

// `p` resolved as the kernel resolves it: made absolute against the current folder, then walked
// component by component, each link replaced by its target before the next component is taken,
// so "a/link/.." is the parent of the link's target, never "a". From the first component that
// does not exist the rest is appended as written ("." dropped), ready to be created; a trailing
// separator on such a rest is kept, so the name can become a folder but never a file. Fails
// where the kernel's lookup fails: a ".." after a missing name (ENOENT), any component or a
// trailing separator after something that is not a folder (ENOTDIR), a link that cannot be
// resolved (dangling or looping), a component whose status cannot be read, and a NUL byte
// anywhere. Callers that check a path and then use it should use this result, so the check and
// the use see the same path.
Result<std::filesystem::path> canonical_existing_prefix(std::filesystem::path const& p);

// Whether `path` is `root` or lies below it, comparing whole components as they are written:
// nothing is resolved, so both are expected in the form the caller means to compare.
// A trailing separator on `root` ("a/b/") makes no difference.
inline bool lexically_within(std::filesystem::path const& path, std::filesystem::path const& root) {
  auto i = path.begin();
  for (auto o = root.begin(); o != root.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == root.end()) return true;
    if (i == path.end() || *i != *o) return false;
  }
  return true;
}

// Whether `path` is `root` or lies below it, comparing whole components of both after
// canonical_existing_prefix. A link that leads out of `root` is outside; a path that cannot be
// resolved (a dangling or looping link, an unreadable component) is never inside.
bool is_within(std::filesystem::path const& path, std::filesystem::path const& root);

// Zip entry names use "\" and "/" alike; this gives the "/" form used for lookups and checks.
std::string zip_entry_name_to_posix(std::string_view name);
bool zip_entry_names_equal(std::string_view a, std::string_view b);

}  // namespace norvel::platform
