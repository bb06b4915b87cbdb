// Making entries inside one folder by relative paths resolved beneath it, never through a link.
#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace norvel::platform {

enum class NodeKind { none, file, folder, link, other };

// A new file beneath a placement folder, open for writing.
class PlacedFile {
 public:
  PlacedFile(PlacedFile&& other) noexcept;
  PlacedFile& operator=(PlacedFile&& other) noexcept;
  ~PlacedFile();

  Result<void> write(std::string_view bytes);
  // Sets the modification time (seconds since 1970) before the file is closed.
  Result<void> set_modified(std::int64_t seconds);
  // A failure here is a failed write.
  Result<void> close();

 private:
  friend class PlacementFolder;
  explicit PlacedFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Every relative path given here is plain components joined by "/" (no empty component, no "."
// or ".."); any other path fails with EINVAL. Every component on the way is looked up from the
// folder's own descriptor without following links: a link on the way fails with ELOOP, so
// nothing is ever written through one, whatever was swapped in after a check.
class PlacementFolder {
 public:
  // `folder` must exist and be a folder itself, not a link to one.
  static Result<PlacementFolder> open(std::filesystem::path const& folder);

  PlacementFolder(PlacementFolder&&) noexcept;
  PlacementFolder& operator=(PlacementFolder&&) noexcept;
  ~PlacementFolder();

  // The folder and its missing parents; folders that exist are kept.
  Result<void> make_folders(std::string_view rel);
  // A new file with the mode (the process umask applies); missing parents are made first. A node
  // already at `rel` fails with EEXIST.
  Result<PlacedFile> create_file(std::string_view rel, unsigned mode);
  // A new symbolic link holding `target` as given; missing parents are made first.
  Result<void> make_symlink(std::string_view rel, std::string const& target);
  // A second name for the file at `existing`, which is not followed if it is a link.
  Result<void> make_hardlink(std::string_view rel, std::string_view existing);
  // What is at `rel`, the last component not followed; a link on the way reads as `link`.
  NodeKind kind_of(std::string_view rel) const;

 private:
  struct State;
  explicit PlacementFolder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Moves every entry of `from` into the folder `into`, on the same file system: a folder present
// in both is merged, any other entry of `from` replaces the one of the same name in `into`.
// Nothing in `into` is followed: a folder of `from` that meets a link or a file there fails
// (ENOTDIR), as does a file of `from` that meets a folder (EISDIR). When `into` is an empty
// folder, `from` simply takes its place. `from` is gone after a success.
Result<void> merge_folder_into(std::filesystem::path const& from, std::filesystem::path const& into);

// Swaps two existing entries of one file system in one step: afterwards each name holds what the
// other held, and at no moment is either name missing. Fails with EINVAL where the file system
// cannot swap in one step; nothing has moved then.
Result<void> exchange_entries(std::filesystem::path const& a, std::filesystem::path const& b);

}  // namespace norvel::platform
