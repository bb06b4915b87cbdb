// The walk of a grep_glob folder search: folders are listed, and candidate files read and searched,
// by a few threads of the call's own, each folder held open while the names in it are looked up;
// the caller is handed the entries in the order of a depth-first walk in listing order.
#pragma once

#include "builtin_tools/file_tools/detail/content_search.hpp"
#include "builtin_tools/file_tools/detail/folder_scope.hpp"
#include "builtin_tools/file_tools/detail/glob.hpp"
#include "builtin_tools/file_tools/detail/line_regex.hpp"
#include "common/result.hpp"
#include "platform/opened_folder.hpp"

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::tools::detail {

struct FileMatches {
  enum class Status { searched, skipped, timed_out };  // skipped: unreadable, too big, not UTF-8
  Status status = Status::skipped;
  std::size_t total = 0;
  std::vector<ShownLine> first;
};

struct FileSearchSettings {
  std::size_t max_file_bytes = 16 * 1024 * 1024;
  std::size_t keep = 0;
  // Set by the caller once every budget is spent: from then on a file only needs to say
  // whether it matches at all.
  std::atomic<bool> const* existence_only = nullptr;
  std::function<bool()> time_up;
};

// Reads the file `name` of an opened folder and searches it on the calling thread.
FileMatches search_file(platform::OpenedFolder const& folder, char const* name, platform::Lookup lookup,
                        LineMatcher& matcher, LineRegex const& regex, FileSearchSettings const& settings,
                        platform::ByteBuffer& buffer);

struct TreeSearch {
  // Folders a call may read; with limits every lookup follows no link, and a link is followed
  // only when what it leads to lies inside them.
  FolderScope const* scope = nullptr;
  Glob const* glob = nullptr;   // on the path relative to the start folder
  LineRegex const* regex = nullptr;  // none: a name search, files are not read
  FileSearchSettings files;
  // Threads besides the caller's; started only as the walk finds work for them.
  unsigned max_workers = 1;
};

// What the caller is told, in walk order, on its own thread.
class TreeVisitor {
 public:
  virtual ~TreeVisitor() = default;
  // Before a folder is entered (the start folder first) and before each of its entries; false
  // ends the walk there.
  virtual bool step() = 0;
  // A regular file (links followed) whose relative path the glob matches, with its matches in a
  // content search; false ends the walk there.
  virtual bool file(std::string const& shown_path, FileMatches const* matches) = 0;
};

// Walks the folder `start`, opened from `start_path` (an error when it could not be);
// `start_canonical` is the same path with every link resolved. Folders whose names start with "." or are "target" or "node_modules" are
// not entered below the start, each real folder is entered at most once, folders below the start
// that cannot be listed are skipped. Fails, with the system's text, only when the start folder
// cannot be listed.
Result<void> search_tree(std::string const& start_path, std::string const& start_canonical,
                         Result<platform::OpenedFolder> start, TreeSearch const& how, TreeVisitor& visitor);

// Whether a directory with this name is left out of a walk below its start.
bool is_skipped_directory_name(std::string_view name);

}  // namespace norvel::tools::detail
