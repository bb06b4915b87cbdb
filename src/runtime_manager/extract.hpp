// Unpacking a downloaded runtime archive (zip or tar.gz) into its install folder.
#pragma once

#include "extraction/archive_input.hpp"
#include "extraction/limits.hpp"
#include "common/result.hpp"
#include "downloader/handoff_queue.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace norvel::runtimes {

using PercentQueue = downloader::HandoffQueue<uint32_t>;
using PercentSender = PercentQueue::Sender;

// Creates the target folder, then unpacks by the URL's lower-cased ending: ".zip", ".tar.gz" or
// ".tgz"; any other ending fails with "Unsupported archive format: {}". Blocking: runs on the
// blocking pool. The sender is dropped when the function returns.
Result<void> extract_archive_task(std::filesystem::path target, std::string url, extraction::ArchiveInput archive,
                                  std::string prefix, PercentSender progress);

// Both extractors remove `prefix` (as often as it repeats) from entry paths that start with it
// and skip the entry that is the prefix folder itself. They unpack into a staging folder beside
// the target under the shared placement rule and the archive limits, and merge it into the target
// only when every entry is in place, so a failure leaves the target as it was. They refuse,
// naming the entry, anything that would land outside the target folder (absolute paths, "..",
// links leading out, a link already in the target on the way), devices, FIFOs and sockets,
// empty or "." names and a second entry of one name; damaged data (a CRC, size or gzip trailer
// mismatch) fails with the reader's text. A zip entry that is not a folder is always a file.
// Progress goes out about 20 times, as written entries × 100 / entries, never above 99.
Result<void> extract_zip_archive(extraction::ArchiveInput const& archive, std::filesystem::path const& target,
                                 std::string_view prefix, PercentSender const& progress,
                                 extraction::Limits const& limits = extraction::default_limits);
Result<void> extract_tar_gz_archive(extraction::ArchiveInput const& archive, std::filesystem::path const& target,
                                    std::string_view prefix, PercentSender const& progress,
                                    extraction::Limits const& limits = extraction::default_limits);

// The path an entry is written under, relative to the target folder; nothing for the entry that
// the prefix removal empties. Zip names have "\" turned into "/" first.
std::optional<std::string> relative_entry_path(std::string_view stored, std::string_view prefix, bool zip);

}  // namespace norvel::runtimes
