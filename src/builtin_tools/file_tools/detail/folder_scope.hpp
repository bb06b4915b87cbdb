// Containment of real (canonical) paths in the folders a call may read.
#pragma once

#include "common/client_state.hpp"
#include "platform/opened_folder.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace norvel::tools::detail {

class FolderScope {
 public:
  // Empty optional: no limits, everything is inside. With `held`, what the client's state keeps
  // out of sight is outside, wherever it lies; it must outlive the scope.
  explicit FolderScope(std::optional<std::vector<std::filesystem::path>> const& folders,
                       common::HeldState const* held = nullptr);

  bool limited() const { return limited_; }

  // `canonical` must already be canonical (links resolved).
  bool contains(std::filesystem::path const& canonical) const;

  // Whether an opened folder is one the client's state keeps out of sight.
  bool held_out(platform::FileIdentity const& folder) const;

 private:
  bool limited_ = false;
  std::vector<std::string> roots_;
  common::HeldState const* held_ = nullptr;
};

// The canonical form of a path, or nothing when it cannot be resolved (a dangling link).
std::optional<std::filesystem::path> canonical_or_none(std::filesystem::path const& p);

}  // namespace norvel::tools::detail
