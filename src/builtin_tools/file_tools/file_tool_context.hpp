// What a file-tool body needs from the dispatch that runs it: the call's folder limits, the
// clock and the durations it measures against.
#pragma once

#include "builtin_tools/text/file_limits.hpp"
#include "common/records/sandbox.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace norvel::tools {

struct FileToolTiming {
  // grep_glob stops walking once this much time has passed since its start.
  std::chrono::seconds grep_time_limit{60};
};

struct FileToolContext {
  // Folders the call may read (the flow's folders with the read right). Empty optional when the
  // call carries no folder limits. read_file only suggests files inside them, and grep_glob
  // does not follow a link whose target leaves them.
  std::optional<std::vector<std::filesystem::path>> readable_folders;

  // The folders (with their rights) the body's own path argument must lie in, checked again
  // where the file is opened (tool_target). Empty optional when the call carries no limits.
  std::optional<std::vector<common::FolderPermission>> limits;

  // Monotonic time. Called from grep_glob's worker threads as well, so it must be thread-safe.
  // Empty: std::chrono::steady_clock.
  std::function<std::chrono::steady_clock::time_point()> clock;

  FileToolTiming timing;

  // The most read_file takes of one file.
  std::uint64_t whole_file_limit = kWholeFileLimit;

  // The most threads grep_glob starts besides the caller's, which lists and searches as well;
  // they start only as the walk finds more work than the caller's own. 0 picks one per core
  // but one, at least 1 and at most 7. The output never depends on it.
  unsigned grep_workers = 0;

  std::chrono::steady_clock::time_point now() const {
    return clock ? clock() : std::chrono::steady_clock::now();
  }
};

}  // namespace norvel::tools
