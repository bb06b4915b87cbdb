// The depth-first directory walk shared by both grep_glob modes, one step per call so that the
// caller can check its clock before every step exactly where a recursive walk would.
#pragma once

#include "builtin_tools/file_tools/detail/dir_listing.hpp"
#include "builtin_tools/file_tools/detail/folder_scope.hpp"

#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace norvel::tools::detail {

struct WalkStep {
  enum class Kind {
    enter_directory,  // about to list a directory (the start one included)
    file,             // a regular file (links followed)
    other,            // any other entry: a skipped or already visited folder, a folder about to
                      // be entered, a device, an entry that cannot be read
    start_unlistable  // the start directory cannot be listed; `error` says why
  };
  Kind kind;
  std::string path;      // the system's bytes, built from the start path; shown as given
  std::string relative;  // UTF-8, relative to the start directory, "/"-separated
  std::string error;
  // Where a file is opened: `path`, or in a walk limited to folders, its form with every link
  // resolved, to be opened without following one.
  std::string open_path;
};

using ListingFuture = std::future<Result<Listing>>;
// Starts listing a folder elsewhere; the walk takes the listing when it enters the folder. A
// non-empty `pinned` is the folder's path with links resolved, listed as list_pinned_directory
// does.
using ListingPrefetch = std::function<ListingFuture(std::string const& dir, std::string const& pinned)>;

// Folders whose names start with "." or are "target" or "node_modules" are not entered below
// the start. Each real directory is entered at most once, so link cycles end. Links whose
// target lies outside the scope are not followed. In a limited scope every folder and file is
// opened by its checked, link-free path without following a link, so a link swapped in during
// the walk ends that branch instead of leading outside. Without a prefetch every folder is listed on
// the calling thread when it is entered.
class TreeWalker {
 public:
  TreeWalker(std::filesystem::path const& start, FolderScope const& scope, ListingPrefetch prefetch = {});

  // The next step in walk order, or nothing when the walk is over.
  std::optional<WalkStep> next();

 private:
  struct Frame {
    Listing entries;
    std::vector<ListingFuture> children;  // by entry, for the folders listed ahead
    std::size_t next = 0;
    std::string relative_prefix;  // "" or "a/b/"
    std::string canonical;
  };
  struct Pending {
    std::string path;
    std::string relative_prefix;
    std::string canonical;
    ListingFuture listing;
    bool announced = false;
    bool is_start = false;
  };

  std::optional<WalkStep> open_pending();
  WalkStep classify(Frame& frame, std::size_t index);
  bool worth_entering(ListedEntry const& entry) const;
  std::string child_canonical(Frame const& frame, ListedEntry const& entry) const;

  FolderScope const& scope_;
  ListingPrefetch prefetch_;
  std::vector<Frame> stack_;
  std::optional<Pending> pending_;
  std::unordered_set<std::string> visited_;
};

// Whether a directory with this name is left out of a walk below its start.
bool is_skipped_directory_name(std::string_view name);

}  // namespace norvel::tools::detail
