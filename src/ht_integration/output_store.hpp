// The output folder's files and their bounds: each session's file is cut once it reaches the
// session's cap, or once all the files together reach the total cap and no finished session's
// file is left to make room; finished sessions' files go when they are old, and the oldest go
// when the total is over its cap. A file still written is never removed. Each file has its index
// (output_index.hpp): kept while it is written, then saved beside it ("<id>.idx").
#pragma once

#include "ht_integration/output_index.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace norvel::terminal {

using namespace std::chrono_literals;

struct OutputLimits {
  // What one session's file may hold, its cut mark included.
  std::uint64_t session_bytes = 256ULL << 20;
  // What all files of the folder may hold together, the indexes beside them included.
  std::uint64_t total_bytes = 1ULL << 30;
  // A finished session's file older than this is removed.
  std::chrono::system_clock::duration finished_age = 7 * 24h;
};

class OutputStore;

// One session's file, as its writer has written it.
class OutputRecord {
 public:
  OutputRecord(std::shared_ptr<OutputStore> store, std::filesystem::path file, bool live);

  std::filesystem::path const& file() const { return file_; }

  // The writer: how much of `text` goes to the file (a prefix ending on a character boundary;
  // all of it while there is room), and the mark to write after it when the file is cut there.
  struct Admitted {
    std::size_t bytes = 0;
    std::string mark;  // not empty: the file is cut after `bytes`, and this line ends it
  };
  Admitted admit(std::string_view text);
  // The writer wrote `text` (what admit allowed, or its mark) to the file.
  void written(std::string_view text);
  // A write failed: the index no longer tells the file.
  void write_failed();
  // The writer is done with the file: its index is saved beside it.
  void finish();

  bool cut() const;
  // The cap that cut the file, 0 while it is not cut.
  std::uint64_t cap_that_cut() const;
  // The index as the file holds it now; none when a write failed.
  std::optional<OutputIndex> index() const;

 private:
  friend class OutputStore;
  std::shared_ptr<OutputStore> const store_;
  std::filesystem::path const file_;
  mutable std::mutex mutex_;
  OutputIndex index_;
  bool whole_ = true;
  bool cut_ = false;
  std::uint64_t cap_ = 0;
  bool live_;
};

class OutputStore : public std::enable_shared_from_this<OutputStore> {
 public:
  OutputStore(std::filesystem::path dir, OutputLimits limits);

  std::filesystem::path const& dir() const { return dir_; }
  OutputLimits const& limits() const { return limits_; }

  // The record of a session's file about to be written (created or emptied by its writer).
  std::shared_ptr<OutputRecord> open_session(std::filesystem::path const& file);

  // The index of `file` as it is now: the writer's while it writes or was done lately, the one
  // saved beside it when it still fits the file, else one pass over the file (saved then).
  Result<OutputIndex> index_of(std::filesystem::path const& file);
  // The cap at which the writer of `file` cut it, 0 when it did not (known only of files written
  // by this program lately).
  std::uint64_t cut_at(std::filesystem::path const& file);

  // Removes finished sessions' files older than the age limit, then the oldest of them while
  // all files together hold more than the total cap; counts what is left. The number removed.
  std::size_t sweep(std::chrono::system_clock::time_point now);
  // Whether the last sweep lies more than `gap` back (or none ran).
  bool sweep_due(std::chrono::steady_clock::duration gap);

  // The cut mark's line and the reply's note for a file cut at `limit` bytes, by the session's
  // own cap or by the total one; no note for 0 (not cut).
  static std::string cut_mark(std::uint64_t limit, bool total);
  static std::string cut_note(std::uint64_t limit);

  // What the folder's files hold together, as last counted and written since.
  std::uint64_t used_bytes();

 private:
  friend class OutputRecord;
  // How many more bytes `record`, which has written `written`, may write; frees room for `want`
  // by removing finished files when the total is reached. Sets `total` when the total cap is what
  // bounds it. The record's lock may be held; a record's lock is never taken under this one.
  std::uint64_t room_locked(OutputRecord const& record, std::uint64_t written, std::uint64_t want, bool& total);
  std::size_t remove_finished_locked(std::optional<std::chrono::system_clock::time_point> older_than,
                                     std::uint64_t until_total);
  // What is kept of a file done lately.
  struct Done {
    std::filesystem::path file;
    std::optional<OutputIndex> index;  // none when a write failed
    std::uint64_t cut_at = 0;
  };
  void finished(Done done);
  void keep_recent_locked(Done done);
  static std::filesystem::path index_path(std::filesystem::path const& file);

  std::filesystem::path const dir_;
  OutputLimits const limits_;
  std::mutex mutex_;
  std::map<std::filesystem::path, std::weak_ptr<OutputRecord>> live_;
  // Records of files done lately, newest first, so that a view right after a command reads no
  // index file.
  std::list<Done> recent_;
  std::uint64_t used_ = 0;
  bool counted_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_sweep_;
};

}  // namespace norvel::terminal
