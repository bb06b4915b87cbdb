/*
 * Decides whether a resolved path lies in one of a set of root folders by comparing path text. The
 * constructor resolves the roots once and strips their trailing slashes, and `contains` strips the
 * candidate the same way so the two compare directly.
 */
#include "builtin_tools/file_tools/detail/folder_scope.hpp"

namespace norvel::tools::detail {
namespace fs = std::filesystem;

namespace {

std::string without_trailing_slash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

FolderScope::FolderScope(std::optional<std::vector<fs::path>> const& folders, common::HeldState const* held)
    : held_(held) {
  if (!folders) return;
  // Set even for an empty list, which leaves no roots and so contains nothing.
  limited_ = true;
  for (auto const& folder : *folders) {
    std::error_code ec;
    // The deepest existing part resolved, the rest taken as written.
    fs::path resolved = fs::weakly_canonical(folder, ec);
    if (ec) resolved = fs::absolute(folder, ec).lexically_normal();
    roots_.push_back(without_trailing_slash(resolved.string()));
  }
}

bool FolderScope::contains(fs::path const& canonical) const {
  if (!limited_) return true;
  std::string const target = without_trailing_slash(canonical.string());
  for (auto const& root : roots_) {
    if (target.size() < root.size() || target.compare(0, root.size(), root) != 0) continue;
    // A shared prefix must end at a path boundary: with root "/a/b", "/a/b/c" has '/' at index 4
    // and is inside, but "/a/bc" has 'c' there and is not.
    if (target.size() == root.size() || root == "/" || target[root.size()] == '/') {
      return !held_ || !held_->covers(canonical, false);
    }
  }
  return false;
}

bool FolderScope::held_out(platform::FileIdentity const& folder) const {
  return held_ && held_->holds_identity(folder, false);
}

std::optional<fs::path> canonical_or_none(fs::path const& p) {
  std::error_code ec;
  fs::path resolved = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return resolved;
}

}  // namespace norvel::tools::detail
