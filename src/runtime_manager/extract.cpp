/*
 * Unpacks a zip or gzip-compressed tar into a staging folder and merges that into the target once
 * every entry has been placed, so an error while reading entries leaves the target's contents
 * unmerged. extract_archive_task picks the format from the URL's ending. Both extractors then take
 * each entry along one path: count it against the limits, strip the prefix, check the remaining
 * path, place it, report progress. put_in_place settles the links and merges. The formats differ
 * in how they learn the entry count: zip counts beforehand, tar counts on a second thread while it
 * extracts.
 */
#include "runtime_manager/extract.hpp"

#include "extraction/placement.hpp"
#include "extraction/staging.hpp"
#include "extraction/tar_gz.hpp"
#include "common/utf8.hpp"
#include "platform/paths.hpp"
#include "platform/thread_name.hpp"
#include "runtime_manager/detail/archive_io.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <system_error>

namespace norvel::runtimes {

namespace fs = std::filesystem;
using detail::ArchiveFormat;

namespace {

bool ends_with(std::string_view text, std::string_view tail) {
  // The size test comes first because the subtraction would wrap for a text shorter than the tail.
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Sends at every step-th written entry and at the last one. The entry count may come after the
// first entries are written; their percentages then go out, in order, once it is known.
class ProgressSteps {
 public:
  // learn() finds no written entries yet, so this sends nothing. The sender is held by reference
  // and must outlive the object.
  ProgressSteps(uint64_t total, PercentSender const& sender) : sender_(sender) { learn(total); }
  explicit ProgressSteps(PercentSender const& sender) : sender_(sender) {}

  bool knows_total() const { return known_; }
  void learn(uint64_t total) {
    total_ = total;
    divisor_ = total == 0 ? 1 : total;
    // About twenty reports per archive: a total of 45 gives step 2, so entries 2, 4, ... 44 and
    // the last, 45, are sent. Below 40 entries the step is 1. A total of 0 gets divisor and step
    // 1, which avoids dividing by zero.
    step_ = total / 20 == 0 ? 1 : total / 20;
    known_ = true;
    flush();
  }
  void written() {
    ++count_;
    if (known_) flush();
  }

 private:
  // Walks one entry at a time, so entries written before the total was known are replayed in
  // order. If 30 were written when a total of 100 arrives, 5, 10, ... 30 go out at once.
  void flush() {
    while (reported_ < count_) {
      ++reported_;
      if (reported_ == total_ || reported_ % step_ == 0) {
        // Capped at 99 even for the last entry, because the merge is still to come. The cap also
        // holds when more entries are written than were counted.
        uint64_t const pct = std::min<uint64_t>(reported_ * 100 / divisor_, 99);
        sender_.send(static_cast<uint32_t>(pct));
      }
    }
  }

  bool known_ = false;
  uint64_t total_ = 0, divisor_ = 1, step_ = 1;
  // reported_ trails count_ while the total is unknown; after each flush the two are equal.
  uint64_t count_ = 0, reported_ = 0;
  PercentSender const& sender_;
};

// Stops at the end, at a read error (counted), or when `stop` is set.
uint64_t count_items(extraction::ArchiveInput const& archive, ArchiveFormat format,
                     std::atomic<bool> const* stop = nullptr) {
  // Opens a reader of its own, so the extracting reader keeps its position. An archive that cannot
  // be opened counts as 0.
  uint64_t n = 0;
  auto count = [&n, stop](::archive* a) {
    archive_entry* entry = nullptr;
    // Relaxed order is enough: the flag only ends the loop and publishes no other data.
    while (stop == nullptr || !stop->load(std::memory_order_relaxed)) {
      int const r = archive_read_next_header(a, &entry);
      if (r == ARCHIVE_EOF) break;
      ++n;
      if (r < ARCHIVE_WARN) break;
    }
  };
  if (format == ArchiveFormat::zip) {
    if (auto reader = detail::open_zip_reader(archive)) count(reader->get());
  } else if (auto reader = extraction::TarGzReader::open(archive)) {
    count(reader->get());
  }
  return n;
}

Error refuse(std::string_view name) {
  return fail("Refusing archive entry that would leave the target folder: {}", name);
}

// The runtime extraction's wording of a refused entry; `dest` is where it would have landed.
Error refusal_error(extraction::Refusal const& r, fs::path const& dest, bool zip, bool folder) {
  using K = extraction::Refusal::Kind;
  // Without a default label, compilers that warn about switches can point out a kind added later.
  // Such a kind would get the general refusal after the switch.
  switch (r.kind) {
    case K::outside: return refuse(r.entry);
    case K::through_link: return fail("Refusing archive entry that would be written through a link: {}", r.entry);
    case K::special: return fail("Refusing archive entry that is not a file, folder or link: {}", r.entry);
    case K::bad_name: return fail("Refusing archive entry with an empty or \".\" name: {}", r.entry);
    case K::duplicate: return fail("Refusing duplicate archive entry: {}", r.entry);
    case K::limit:
      return fail("Refusing archive entry {}: the archive exceeds {}", r.entry, r.detail);
    case K::damaged:
      if (zip) return fail("Failed to write file {}: {}", dest.string(), r.detail);
      return fail("Failed to extract file {}: {}", dest.string(), r.detail);
    // `folder` is tested before `zip`, so a folder that cannot be made reads the same for both
    // formats.
    case K::create:
      if (folder) return fail("Failed to create directory {}: {}", dest.string(), r.detail);
      if (zip) return fail("Failed to create file {}: {}", dest.string(), r.detail);
      return fail("Failed to extract file {}: {}", dest.string(), r.detail);
    case K::write:
      if (zip) return fail("Failed to write file {}: {}", dest.string(), r.detail);
      return fail("Failed to extract file {}: {}", dest.string(), r.detail);
  }
  return refuse(r.entry);
}

// The staging folder and the placement rule over it, consulting the target when it already
// holds something the entries will be merged into.
struct Unpacking {
  // Declared first, so it is destroyed last: the placement working inside the staging folder goes
  // before the folder's owner.
  extraction::Staging staging;
  extraction::Placement placement;
};

Result<Unpacking> start_unpacking(fs::path const& target, std::uint64_t archive_bytes, extraction::Limits const& limits) {
  auto staging = extraction::Staging::beside(target);
  if (!staging) return fail("Failed to create directory {}: {}", target.string(), staging.error().message);
  std::error_code ec;
  // The link itself is examined, so a target that is a link to a folder does not count as filled.
  // If is_empty fails it returns false, and the target is then treated as filled and consulted.
  bool const filled = fs::is_directory(fs::symlink_status(target, ec)) && !fs::is_empty(target, ec);
  auto placement = extraction::Placement::open(staging->path(), limits, archive_bytes,
                                            filled ? std::optional<fs::path>(target) : std::nullopt);
  if (!placement) return fail("Failed to create directory {}: {}", staging->path().string(), placement.error().message);
  return Unpacking{std::move(*staging), std::move(*placement)};
}

Result<void> put_in_place(Unpacking& unpacking, fs::path const& target) {
  // finish() can still refuse links, so it has to run before the merge; a refusal then leaves the
  // target unmerged. No single entry is at hand any more, so the target stands in as the path.
  if (auto links = unpacking.placement.finish(); !links) return refusal_error(links.error(), target, false, false);
  if (auto merged = unpacking.staging.merge_into(target); !merged)
    return fail("Failed to create directory {}: {}", target.string(), merged.error().message);
  return ok();
}

}  // namespace

// Turns a stored name into a path below the target. With prefix "node-v1", "node-v1/bin/node"
// becomes "bin/node", "node-v1/" becomes nothing and is skipped by the callers, and "lib/x" stays
// as it is.
std::optional<std::string> relative_entry_path(std::string_view stored, std::string_view prefix, bool zip) {
  std::string path = zip ? platform::zip_entry_name_to_posix(stored) : std::string(stored);
  // The return for an empty prefix also protects the loop below, which would remove nothing and
  // never end.
  if (prefix.empty() || path.compare(0, prefix.size(), prefix) != 0) return path;
  // The prefix goes as often as it repeats, then any leading slashes: "a/a/f" with prefix "a/"
  // gives "f". This is a text match that knows nothing of path components, so the result still has
  // to pass plain_path.
  std::string_view rest(path);
  while (!rest.empty() && rest.substr(0, prefix.size()) == prefix) rest.remove_prefix(prefix.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

Result<void> extract_archive_task(fs::path target, std::string url, extraction::ArchiveInput archive,
                                  std::string prefix, PercentSender progress) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return fail("Failed to create directory: {}", os_error(ec).message);
  // Lowered just for the comparison; the error quotes the URL as given. The ending must be the
  // very last text, so "x.zip?v=1" is unsupported.
  std::string lowered = url;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ends_with(lowered, ".zip")) return extract_zip_archive(archive, target, prefix, progress);
  if (ends_with(lowered, ".tar.gz") || ends_with(lowered, ".tgz"))
    return extract_tar_gz_archive(archive, target, prefix, progress);
  return fail("Unsupported archive format: {}", url);
}

Result<void> extract_zip_archive(extraction::ArchiveInput const& archive, fs::path const& target,
                                 std::string_view prefix, PercentSender const& progress,
                                 extraction::Limits const& limits) {
  auto reader = detail::open_zip_reader(archive);
  if (!reader) return fail("Failed to open zip: {}", reader.error().message);
  // A second reader runs through all headers before anything is written, so the percentages can go
  // out as entries land.
  ProgressSteps steps(count_items(archive, ArchiveFormat::zip), progress);
  auto unpacking = start_unpacking(target, archive.size(), limits);
  if (!unpacking) return unpacking.error();
  auto& placement = unpacking->placement;

  archive_entry* entry = nullptr;
  while (true) {
    int const r = archive_read_next_header(reader->get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still delivers a usable entry; only worse results end the extraction.
    if (r < ARCHIVE_WARN) return fail("Failed to read zip entry: {}", detail::archive_error(reader->get()));
    std::string const stored = detail::entry_path_text(entry).value_or("");
    // Counted before the prefix test, so entries skipped below use up the limits too.
    if (auto counted = placement.count_entry(stored); !counted) return refusal_error(counted.error(), target, true, false);
    auto rel = relative_entry_path(stored, prefix, true);
    // Skipped without steps.written(), though count_items included it, so the written count can
    // end below the total.
    if (!rel) continue;
    // Checked after stripping, because that can expose a new start: prefix "a" turns "a../x" into
    // "../x".
    auto const plain = extraction::plain_path(*rel);
    if (!plain) return refuse(stored);
    fs::path const dest = target / *plain;
    // Judged by the stored name's last character; a backslash counts as well, for archives written
    // with that separator.
    bool const folder = !stored.empty() && (stored.back() == '/' || stored.back() == '\\');
    extraction::Placed<> placed;
    if (folder) {
      placed = placement.folder(stored, *plain);
    } else if (archive_entry_filetype(entry) == AE_IFLNK) {
      // Every zip entry that is not a folder is a file; a link's is the text of its target.
      char const* link = archive_entry_symlink(entry);
      placed = placement.file_content(stored, *plain, link != nullptr ? link : "");
    } else {
      // The mask drops the setuid, setgid and sticky bits. A mode lacking owner read or write is
      // widened: 0 becomes 0644 and 0555 becomes 0755, while 0600 stays.
      unsigned perm = archive_entry_perm(entry) & 0777;
      if ((perm & 0600) != 0600) perm |= 0644;
      placed = placement.file(stored, *plain, perm, reader->get(), entry);
    }
    if (!placed) return refusal_error(placed.error(), dest, true, folder);
    steps.written();
  }
  return put_in_place(*unpacking, target);
}

Result<void> extract_tar_gz_archive(extraction::ArchiveInput const& archive, fs::path const& target,
                                    std::string_view prefix, PercentSender const& progress,
                                    extraction::Limits const& limits) {
  // Counting means inflating the whole archive once more; that pass runs beside this one, which
  // also writes every file and so takes longer, rather than before it.
  std::atomic<bool> stop{false};
  // The task holds `archive` and `stop` by reference and reads the archive while this thread does
  // too, so both must live until it ends.
  std::future<uint64_t> counting = std::async(std::launch::async, [&archive, &stop] {
    platform::set_current_thread_name("extract-count");
    return count_items(archive, ArchiveFormat::tar_gz, &stop);
  });
  // Runs on every way out. Declared after `counting`, it is destroyed first and sets the flag
  // before waiting; the future's own destructor would otherwise block until the whole archive was
  // counted. After get() the future is no longer valid and there is nothing to wait for.
  struct StopCounting {
    std::atomic<bool>& stop;
    std::future<uint64_t>& counting;
    ~StopCounting() {
      stop = true;
      if (counting.valid()) counting.wait();
    }
  } const stop_counting{stop, counting};
  ProgressSteps steps(progress);
  // get() works only once per future, hence the early return when the total is known. Without
  // `wait` this merely polls, so extraction is not held up by the count.
  auto learn_total = [&](bool wait) {
    if (steps.knows_total()) return;
    if (wait || counting.wait_for(std::chrono::seconds(0)) == std::future_status::ready) steps.learn(counting.get());
  };
  auto reader = extraction::TarGzReader::open(archive);
  if (!reader) return fail("Failed to read tar entry: {}", reader.error().message);
  auto unpacking = start_unpacking(target, archive.size(), limits);
  if (!unpacking) return unpacking.error();
  auto& placement = unpacking->placement;

  archive_entry* entry = nullptr;
  while (true) {
    int const r = archive_read_next_header(reader->get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail("Failed to read tar entry: {}", detail::archive_error(reader->get()));
    auto stored = detail::entry_path_text(entry);
    // A tar entry without a name ends the extraction, whereas the zip side carries on with an
    // empty one.
    if (!stored) return fail("Failed to get path: {}", "the entry has no path");
    if (auto counted = placement.count_entry(*stored); !counted)
      return refusal_error(counted.error(), target, false, false);
    auto rel = relative_entry_path(*stored, prefix, false);
    if (!rel) continue;
    auto const plain = extraction::plain_path(*rel);
    if (!plain) return refuse(*stored);
    fs::path const dest = target / *plain;
    auto const type = archive_entry_filetype(entry);
    char const* hard = archive_entry_hardlink(entry);
    extraction::Placed<> placed;
    // Tested before the type, since libarchive can report a hard link as a regular file.
    if (hard != nullptr) {
      // A hard link names another entry of the archive, so its target gets the same stripping and
      // check as an entry name. A target that is nothing but the prefix is refused.
      auto source_rel = relative_entry_path(common::lossy_utf8(hard), prefix, false);
      auto source = source_rel ? extraction::plain_path(*source_rel) : std::nullopt;
      if (!source) return refuse(*stored);
      placed = placement.hardlink(*stored, *plain, *source);
    } else if (type == AE_IFDIR) {
      placed = placement.folder(*stored, *plain);
    } else if (type == AE_IFREG) {
      // The stored permissions are handed on as they are, without the widening zip entries get.
      placed = placement.file(*stored, *plain, archive_entry_perm(entry), reader->get(), entry);
    } else if (type == AE_IFLNK) {
      char const* link = archive_entry_symlink(entry);
      // The text is not stripped of the prefix, unlike a hard link's target, which names an entry.
      placed = placement.symlink(*stored, *plain, link != nullptr ? link : "");
    } else {
      // Whatever is left, such as a device or FIFO, is refused and ends the extraction.
      placed = extraction::Refusal{extraction::Refusal::Kind::special, *stored, {}, std::nullopt};
    }
    if (!placed) return refusal_error(placed.error(), dest, false, type == AE_IFDIR);
    steps.written();
    learn_total(false);
  }
  // Must come before the merge: an archive whose end proves bad after the last entry is then
  // refused with the target still unmerged.
  if (auto trailer = reader->finish(); !trailer) return fail("Failed to read tar entry: {}", trailer.error().message);
  // Waits for the count if it is still running, so the held-back percentages go out before the
  // merge.
  learn_total(true);
  return put_in_place(*unpacking, target);
}

}  // namespace norvel::runtimes
