// Paths walked one name at a time from the root with no link followed: each link met is read and
// its target walked in its place, so every name the kernel passes on the way to an object is
// known, and the object itself by its identity.
#pragma once

#include "common/result.hpp"
#include "platform/opened_folder.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace norvel::platform {

// A folder or a link passed on the way to an object, at a path that holds no link.
struct NameOnTheWay {
  std::filesystem::path path;
  bool link = false;
  FileIdentity identity;
  // What a link leads to, as read: a link put in its place under the same identity (a freed inode
  // number given out again) and leading elsewhere is another link.
  std::string target;
};

struct WalkedPath {
  // The object's path with every link replaced by what it leads to; from the first name that is
  // not there, the rest as written.
  std::filesystem::path resolved;
  // The object's identity, when it is there, and whether it is a folder.
  std::optional<FileIdentity> identity;
  bool folder = false;
  // Every folder and link passed before the object, in the order they were met: the folders on
  // the way to each link as well, so none of the names that make the path mean what it means now
  // is missing.
  std::vector<NameOnTheWay> way;
};

// `path`, made absolute against the current folder, walked from "/": each name is opened or
// looked at with O_NOFOLLOW from the folder opened before it; a link is read and its target
// walked in its place (at most 40 links, as the kernel allows), "." is passed over and ".." goes
// back to the folder holding the one reached. Errors where the kernel's lookup fails: a loop of
// links (ELOOP), a name after something that is no folder (ENOTDIR), a ".." after a name that is
// not there (ENOENT), a folder that may not be searched, a NUL byte (EINVAL).
Result<WalkedPath> walk_name_by_name(std::filesystem::path const& path);

// What one name is, the name itself and not what a link there leads to (lstat): none when it is
// not there.
struct NameLook {
  FileIdentity identity;
  bool folder = false;
  bool link = false;
  bool regular = false;
};
Result<std::optional<NameLook>> look_at_name(std::filesystem::path const& path);

}  // namespace norvel::platform
