/*
 * Keeps session output files within a cap for each session and one for their total, and remembers
 * their indexes. A writer gets a record from open_session, asks admit how much it may write,
 * reports the bytes to written and ends with finish, which hands the index to the store. Room is
 * made by deleting the oldest files of sessions that are not live. index_of tries the live record,
 * the recent ones, the saved index and then a pass over the file. Where both locks are held, the
 * record's is taken before the store's; the reverse order could deadlock.
 */
#include "ht_integration/output_store.hpp"

#include "common/fs_utils.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace norvel::terminal {

namespace fs = std::filesystem;

namespace store_parts {

// Room kept below a cap for the mark that says the file was cut there.
constexpr std::size_t kMarkRoom = 256;
// Records of files done lately kept in memory.
constexpr std::size_t kRecentRecords = 16;
// An index file larger than this is not one of ours.
constexpr std::uintmax_t kMaxIndexFile = 64ULL << 20;

// A larger unit is used only when it divides the size exactly, so no digits are lost: 1572864
// gives "1536 KiB", not a rounded MiB value.
std::string size_text(std::uint64_t bytes) {
  if (bytes >= (1ULL << 20) && bytes % (1ULL << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} 字节", bytes);
}

// An output file, its index, or an index's write a kill cut short before its rename.
bool ours(fs::path const& p) {
  auto const ext = p.extension();
  return ext == ".txt" || ext == ".idx" || (ext == ".part" && p.stem().extension() == ".idx");
}

// `text` cut at a character boundary at or before `size` bytes.
std::size_t boundary_before(std::string_view text, std::size_t size) {
  if (size >= text.size()) return text.size();
  while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
  // If the byte at the cut is a continuation byte, the cut moves back to its lead byte: for "a"
  // and a 3-byte character, size 2 gives 1.
  return size;
}

}  // namespace store_parts
using namespace store_parts;

OutputRecord::OutputRecord(std::shared_ptr<OutputStore> store, fs::path file, bool live)
    : store_(std::move(store)), file_(std::move(file)), live_(live) {}

// Only decides and counts nothing: the room is worked out from what written has reported, so the
// admitted text must be written and reported before the next call, or the same room is granted
// twice.
OutputRecord::Admitted OutputRecord::admit(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (cut_) return {};
  if (!store_) return {text.size(), {}};
  bool total = false;
  std::uint64_t room;
  {
    std::lock_guard store_lock(store_->mutex_);
    room = store_->room_locked(*this, index_.counts().bytes, text.size() + kMarkRoom, total);
  }
  if (text.size() + kMarkRoom <= room) return {text.size(), {}};
  // With 1000 bytes for the session, 600 written and a text of 300, the text and the mark's room
  // need 556 but only 400 are left. At most 400 - 256 = 144 bytes are admitted, and the mark fits
  // behind them.
  std::size_t const fits = boundary_before(text, room > kMarkRoom ? static_cast<std::size_t>(room - kMarkRoom) : 0);
  cut_ = true;
  // When nothing of this text fits, the end of what was written before tells whether a line is
  // open; the mark then gets a line feed first and stands on its own line.
  bool const open_line = fits > 0 ? text[fits - 1] != '\n' : index_.counts().open_line;
  std::uint64_t const limit = total ? store_->limits_.total_bytes : store_->limits_.session_bytes;
  cap_ = limit;
  std::string mark = (open_line ? "\n" : "") + OutputStore::cut_mark(limit, total);
  spdlog::warn("[PTY_READER] output file {} cut at {} bytes: {} cap reached", file_.filename().string(),
               index_.counts().bytes + fits, total ? "total" : "session");
  return {fits, std::move(mark)};
}

void OutputRecord::written(std::string_view text) {
  if (text.empty()) return;
  {
    std::lock_guard lock(mutex_);
    index_.add(text);
  }
  // The two locks are taken one after the other here, not nested.
  if (store_) {
    std::lock_guard store_lock(store_->mutex_);
    store_->used_ += text.size();
  }
}

void OutputRecord::write_failed() {
  std::lock_guard lock(mutex_);
  // The counts may no longer match the file, so index() gives none from now on; finish then saves
  // no index, and index_of turns to the file itself.
  whole_ = false;
}

void OutputRecord::finish() {
  {
    std::lock_guard lock(mutex_);
    live_ = false;
  }
  // index() and cap_that_cut() take the record's mutex themselves, so it has to be released before
  // this call.
  if (store_) store_->finished({file_, index(), cap_that_cut()});
}

bool OutputRecord::cut() const {
  std::lock_guard lock(mutex_);
  return cut_;
}

std::uint64_t OutputRecord::cap_that_cut() const {
  std::lock_guard lock(mutex_);
  return cap_;
}

std::optional<OutputIndex> OutputRecord::index() const {
  std::lock_guard lock(mutex_);
  if (!whole_) return std::nullopt;
  return index_;
}

OutputStore::OutputStore(fs::path dir, OutputLimits limits) : dir_(std::move(dir)), limits_(limits) {}

fs::path OutputStore::index_path(fs::path const& file) {
  fs::path p = file;
  p.replace_extension(".idx");
  return p;
}

std::shared_ptr<OutputRecord> OutputStore::open_session(fs::path const& file) {
  // shared_from_this needs the store to be owned by a shared_ptr. The record owns the store, while
  // live_ is read through lock() and expired(), so the map does not keep a record alive.
  auto record = std::make_shared<OutputRecord>(shared_from_this(), file, true);
  std::lock_guard lock(mutex_);
  live_[file] = record;
  // What is remembered or saved under this path describes an earlier output and must not answer
  // for the new one.
  recent_.remove_if([&](Done const& d) { return d.file == file; });
  std::error_code ec;
  fs::remove(index_path(file), ec);
  return record;
}

std::string OutputStore::cut_mark(std::uint64_t limit, bool total) {
  return fmt::format("[输出超过{}的上限 {}，此处之后的输出未写入此文件]\n", total ? "全部会话输出文件合计" : "单个会话",
                     size_text(limit));
}

std::string OutputStore::cut_note(std::uint64_t limit) {
  if (limit == 0) return {};
  return fmt::format("\n\n[输出文件已在上限 {} 处截断，之后的输出未保存，ht_view_output 只能查看截断前的内容]",
                     size_text(limit));
}

std::uint64_t OutputStore::used_bytes() {
  std::lock_guard lock(mutex_);
  // With the largest possible target no file is deleted; the call only adds up the sizes. If the
  // folder cannot be listed, counted_ stays false and the next call tries again.
  if (!counted_) (void)remove_finished_locked(std::nullopt, ~std::uint64_t{0});
  return used_;
}

std::uint64_t OutputStore::room_locked(OutputRecord const&, std::uint64_t written, std::uint64_t want, bool& total) {
  if (!counted_) (void)remove_finished_locked(std::nullopt, ~std::uint64_t{0});
  std::uint64_t const session_room = limits_.session_bytes > written ? limits_.session_bytes - written : 0;
  auto total_room = [&] { return limits_.total_bytes > used_ ? limits_.total_bytes - used_ : 0; };
  // Files are deleted only when the total cap is what stands in the way, and not for a request
  // that could never fit under it. With a total cap of 1000, 900 used and 300 wanted, the oldest
  // go until 700 or less remain.
  if (total_room() < std::min(want, session_room) && limits_.total_bytes >= want)
    (void)remove_finished_locked(std::nullopt, limits_.total_bytes - want);
  std::uint64_t const room = total_room();
  // On a tie the session's cap is the one reported.
  total = room < session_room;
  return std::min(room, session_room);
}

// The caller holds mutex_. Files past the age limit go first, then the oldest ones until the total
// is within until_total. Live files count towards the total but are not candidates, so the total
// can stay above the target.
std::size_t OutputStore::remove_finished_locked(std::optional<std::chrono::system_clock::time_point> older_than,
                                                std::uint64_t until_total) {
  struct Entry {
    fs::path path;
    fs::file_time_type written;
    std::uintmax_t size;
  };
  std::vector<Entry> finished;
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    fs::path const& path = it->path();
    std::error_code fec;
    if (!it->is_regular_file(fec) || !ours(path)) continue;
    std::uintmax_t const size = it->file_size(fec);
    if (fec) continue;
    total += size;
    fs::path text = path;
    // An index is looked up under its output's name, so the index of a live session is kept as
    // well.
    text.replace_extension(".txt");
    if (auto live = live_.find(text); live != live_.end() && !live->second.expired()) continue;
    auto const written = it->last_write_time(fec);
    if (fec) continue;
    finished.push_back({path, written, size});
  }
  std::sort(finished.begin(), finished.end(), [](auto const& a, auto const& b) { return a.written < b.written; });
  std::size_t removed = 0;
  auto remove = [&](Entry const& e) {
    std::error_code rec;
    if (!fs::remove(e.path, rec) || rec) return;
    total -= std::min<std::uint64_t>(total, e.size);
    if (e.path.extension() == ".txt") {
      ++removed;
      // index_of answers from recent_ without looking at the disk, so a record must not outlive
      // its file.
      recent_.remove_if([&](Done const& d) { return d.file == e.path; });
    }
  };
  std::vector<bool> gone(finished.size(), false);
  if (older_than) {
    for (std::size_t i = 0; i < finished.size(); ++i)
      if (std::chrono::file_clock::to_sys(finished[i].written) < *older_than) {
        remove(finished[i]);
        gone[i] = true;
      }
  }
  for (std::size_t i = 0; i < finished.size() && total > until_total; ++i) {
    if (gone[i]) continue;
    remove(finished[i]);
    gone[i] = true;
  }
  // The sum from the disk replaces the running figure, which corrects any drift since the last
  // count.
  used_ = total;
  counted_ = true;
  // Records of live files that have gone away leave the map.
  std::erase_if(live_, [](auto const& item) { return item.second.expired(); });
  if (removed > 0) spdlog::info("[SESSION_MGR] removed {} finished sessions' output files", removed);
  return removed;
}

std::size_t OutputStore::sweep(std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mutex_);
  // The steady clock measures the gap between sweeps, unaffected by changes of the system time;
  // file ages need the system clock.
  last_sweep_ = std::chrono::steady_clock::now();
  return remove_finished_locked(now - limits_.finished_age, limits_.total_bytes);
}

bool OutputStore::sweep_due(std::chrono::steady_clock::duration gap) {
  std::lock_guard lock(mutex_);
  return !last_sweep_ || std::chrono::steady_clock::now() - *last_sweep_ > gap;
}

void OutputStore::keep_recent_locked(Done done) {
  // One record for each file, newest first, so the one dropped at the limit is the one stored
  // longest ago.
  recent_.remove_if([&](Done const& d) { return d.file == done.file; });
  recent_.push_front(std::move(done));
  while (recent_.size() > kRecentRecords) recent_.pop_back();
}

void OutputStore::finished(Done done) {
  std::uint64_t saved = 0;
  if (done.index) {
    // The output must be completely written by now: a later write changes its time or size, and
    // parse then refuses the saved index.
    if (auto modified = modified_time(done.file)) {
      std::string const text = done.index->serialize(*modified);
      fs::path const path = index_path(done.file);
      // Written under another name and renamed when complete, so a reader does not find half an
      // index. The file work is done before mutex_ is taken.
      fs::path const temporary = fs::path(path).concat(".part");
      {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        std::error_code ec;
        fs::permissions(temporary, common::kPrivateFile, fs::perm_options::replace, ec);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Closing flushes the buffer, so a failed write shows in the stream's state before the
        // rename.
        out.close();
        if (out) {
          fs::rename(temporary, path, ec);
          if (!ec) saved = text.size();
        }
        if (saved == 0) fs::remove(temporary, ec);
      }
    }
  }
  std::lock_guard lock(mutex_);
  used_ += saved;
  // The path is still needed here, so done is moved only in the next call.
  live_.erase(done.file);
  keep_recent_locked(std::move(done));
}

Result<OutputIndex> OutputStore::index_of(fs::path const& file) {
  std::shared_ptr<OutputRecord> record;
  {
    std::lock_guard lock(mutex_);
    if (auto it = live_.find(file); it != live_.end()) record = it->second.lock();
    if (!record)
      for (auto const& d : recent_)
        if (d.file == file && d.index) return *d.index;
  }
  // Asked after the store's lock is released, because index() takes the record's mutex.
  if (record)
    if (auto index = record->index()) return std::move(*index);
  std::error_code ec;
  auto const size = fs::file_size(file, ec);
  if (ec) return os_error(ec);
  auto const modified = modified_time(file);
  fs::path const saved = index_path(file);
  // For a missing index file_size returns the largest value, so the size test fails and the file
  // is read instead.
  if (modified && fs::file_size(saved, ec) <= kMaxIndexFile && !ec) {
    std::ifstream in(saved, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (auto index = OutputIndex::parse(text.str(), size, *modified)) return std::move(*index);
  }
  auto index = index_file(file);
  if (!index) return index.error();
  // Kept for the next view, as a writer's index is when it is done; a file that changed while
  // it was read is not.
  if (!record && index->counts().bytes == size && modified && modified_time(file) == modified)
    finished({file, *index, 0});
  return index;
}

std::uint64_t OutputStore::cut_at(fs::path const& file) {
  std::shared_ptr<OutputRecord> record;
  {
    std::lock_guard lock(mutex_);
    if (auto it = live_.find(file); it != live_.end()) record = it->second.lock();
    if (!record)
      for (auto const& d : recent_)
        if (d.file == file) return d.cut_at;
  }
  // Zero means that no cut is known, and cut_note turns it into an empty text.
  return record ? record->cap_that_cut() : 0;
}

}  // namespace norvel::terminal
