// The live record of one grant task and the snapshot the pages receive.
#pragma once

#include "common/json_writer.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace norvel::sandbox {

struct DirAceProgress {
  std::string path;
  std::string status;  // pending, removing, counting, setting, done, skipped, error
  std::uint64_t file_count = 0;
  std::uint64_t processed = 0;
  std::optional<std::string> warning;

  bool operator==(DirAceProgress const&) const = default;
};

// Shared by the progress map and the task's thread.
struct AceTaskProgress {
  explicit AceTaskProgress(std::string k) : key(std::move(k)) {}

  std::string const key;
  std::atomic<std::uint64_t> processed{0};
  std::atomic<std::uint64_t> total{0};
  std::atomic<bool> done{false};
  std::atomic<bool> cancelled{false};

  std::optional<std::string> error() const {
    std::lock_guard lock(error_mutex_);
    return error_;
  }
  void set_error(std::string text) {
    std::lock_guard lock(error_mutex_);
    error_ = std::move(text);
  }
  std::vector<DirAceProgress> dirs() const {
    std::lock_guard lock(dirs_mutex_);
    return dirs_;
  }
  template <class F>
  void with_dirs(F&& fn) {
    std::lock_guard lock(dirs_mutex_);
    fn(dirs_);
  }

 private:
  mutable std::mutex error_mutex_;
  std::optional<std::string> error_;
  mutable std::mutex dirs_mutex_;
  std::vector<DirAceProgress> dirs_;
};

// A plain copy of one record; `workdir` is the task key.
struct WorkdirAceProgress {
  std::string workdir;
  std::uint64_t processed = 0;
  std::uint64_t total = 0;
  bool done = false;
  std::optional<std::string> error;
  std::vector<DirAceProgress> dirs;

  bool operator==(WorkdirAceProgress const&) const = default;
};

void to_json(common::OrderedJson& j, DirAceProgress const& v);
// `dirs` is left out when empty; `error` is always written, null when absent.
void to_json(common::OrderedJson& j, WorkdirAceProgress const& v);

WorkdirAceProgress clone_progress_entry(AceTaskProgress const& record);

// The per-folder lines of a flow task.
void init_progress_dirs(AceTaskProgress& record, std::vector<std::string> const& pending,
                        std::vector<std::string> const& removing);
void set_dir_progress(AceTaskProgress& record, std::string const& path, std::string const& status,
                      std::optional<std::uint64_t> file_count = std::nullopt,
                      std::optional<std::uint64_t> processed = std::nullopt,
                      std::optional<std::string> warning = std::nullopt);
void remove_progress_dir(AceTaskProgress& record, std::string const& path);

}  // namespace norvel::sandbox
