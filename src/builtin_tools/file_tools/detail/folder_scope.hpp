// Containment of real (canonical) paths in the folders a call may read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace norvel::tools::detail {

class FolderScope {
 public:
  // Empty optional: no limits, everything is inside.
  explicit FolderScope(std::optional<std::vector<std::filesystem::path>> const& folders);

  bool limited() const { return limited_; }

  // `canonical` must already be canonical (links resolved).
  bool contains(std::filesystem::path const& canonical) const;

 private:
  bool limited_ = false;
  std::vector<std::string> roots_;
};

// The canonical form of a path, or nothing when it cannot be resolved (a dangling link).
std::optional<std::filesystem::path> canonical_or_none(std::filesystem::path const& p);

}  // namespace norvel::tools::detail
