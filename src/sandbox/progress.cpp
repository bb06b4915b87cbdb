/*
 * Edits the per-folder lines of a grant task's live record, copies the record into a plain
 * snapshot and writes snapshots as JSON. The edits run inside with_dirs, under the same
 * non-recursive lock that dirs() takes, so their callbacks must not call dirs() or with_dirs()
 * again.
 */
#include "sandbox/progress.hpp"

#include <algorithm>

namespace norvel::sandbox {

void to_json(common::OrderedJson& j, DirAceProgress const& v) {
  j = common::OrderedJson::object();
  j["path"] = v.path;
  j["status"] = v.status;
  j["file_count"] = v.file_count;
  j["processed"] = v.processed;
  j["warning"] = common::optional_json(v.warning);
}

void to_json(common::OrderedJson& j, WorkdirAceProgress const& v) {
  j = common::OrderedJson::object();
  j["workdir"] = v.workdir;
  j["processed"] = v.processed;
  j["total"] = v.total;
  j["done"] = v.done;
  j["error"] = common::optional_json(v.error);
  if (!v.dirs.empty()) j["dirs"] = v.dirs;
}

// Each field is read under its own lock or atomic, so a copy taken while the task runs can mix
// values from slightly different moments.
WorkdirAceProgress clone_progress_entry(AceTaskProgress const& record) {
  WorkdirAceProgress out;
  out.workdir = record.key;
  out.dirs = record.dirs();
  out.error = record.error();
  out.processed = record.processed.load();
  out.total = record.total.load();
  out.done = record.done.load();
  return out;
}

void init_progress_dirs(AceTaskProgress& record, std::vector<std::string> const& pending,
                        std::vector<std::string> const& removing) {
  record.with_dirs([&](std::vector<DirAceProgress>& dirs) {
    // Earlier lines are dropped and removals come first: pending {a} and removing {b} give b, a.
    dirs.clear();
    for (auto const& p : removing) dirs.push_back({p, "removing", 0, 0, std::nullopt});
    for (auto const& p : pending) dirs.push_back({p, "pending", 0, 0, std::nullopt});
  });
}

void set_dir_progress(AceTaskProgress& record, std::string const& path, std::string const& status,
                      std::optional<std::uint64_t> file_count, std::optional<std::uint64_t> processed,
                      std::optional<std::string> warning) {
  record.with_dirs([&](std::vector<DirAceProgress>& dirs) {
    auto it = std::find_if(dirs.begin(), dirs.end(), [&](DirAceProgress const& d) { return d.path == path; });
    // A path without a line is ignored, so a late report cannot bring back a removed folder.
    if (it == dirs.end()) return;
    it->status = status;
    // An absent value leaves the former one in place.
    if (file_count) it->file_count = *file_count;
    if (processed) it->processed = *processed;
    if (warning) it->warning = std::move(*warning);
  });
}

void remove_progress_dir(AceTaskProgress& record, std::string const& path) {
  record.with_dirs([&](std::vector<DirAceProgress>& dirs) {
    dirs.erase(std::remove_if(dirs.begin(), dirs.end(), [&](DirAceProgress const& d) { return d.path == path; }),
               dirs.end());
  });
}

}  // namespace norvel::sandbox
