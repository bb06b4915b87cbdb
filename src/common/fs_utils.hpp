// File-system helpers shared by every store: UTF-8 file reads, atomic replacement, moving an
// unreadable store file aside before it is replaced, and folder removal with retries.
#pragma once

#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace norvel::common {

// The whole file's bytes, as they are.
Result<std::string> read_file_bytes(std::filesystem::path const& file);

// The whole file as text. A system failure carries its error number (ENOENT for a missing
// file); bytes that are not UTF-8 fail with "stream did not contain valid UTF-8".
Result<std::string> read_utf8_file(std::filesystem::path const& file);

// The modes of what the program keeps for itself: nobody but its user may read it.
inline constexpr std::filesystem::perms kPrivateFolder = std::filesystem::perms::owner_all;
inline constexpr std::filesystem::perms kPrivateFile =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// Creates the folder with its missing parents, each made private (0700); an existing folder is
// made private too. Folders above the first existing one are left as they are.
Result<void> create_private_dirs(std::filesystem::path const& folder);

// Takes the group and other bits off the folder and everything in it (links not followed), for
// state written by earlier versions that followed the umask. Answers how many entries changed.
std::size_t make_tree_private(std::filesystem::path const& root);

// Writes the bytes to a sibling named like the target with its extension replaced by
// "tmp.<pid>", then renames it over the target; a failed write leaves the target untouched.
// The new file is private to the user (0600), whatever the mode of the one it replaces.
Result<void> write_file_atomic(std::filesystem::path const& target, std::string_view bytes);

// The process id in a name write_file_atomic gives its sibling ("<stem>.tmp.<pid>"), so that a
// sibling left by a writer that died before its rename can be told from a write in progress.
std::optional<unsigned long> atomic_write_writer(std::string_view name);

// Replaces a user's file (one a tool edits or overwrites) without ever leaving it half written:
// the bytes go to a fresh, exclusively created sibling with a random name that is renamed over
// the file. An existing file keeps its permission bits (set-id bits dropped), is refused with the
// system's error when it is not writable, and a symbolic link stays a link whose target is
// replaced. A missing file is created with the default mode.
Result<void> replace_user_file(std::filesystem::path const& file, std::string_view bytes);

// Renames the file to "<name>.corrupt-<unix seconds>" and logs a warning; gives the new path.
Result<std::filesystem::path> move_aside_corrupt(
    std::filesystem::path const& file, std::string_view reason,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Checks a store file's text; an error means the text is not a readable store.
using StoreReadCheck = std::function<Result<void>(std::string_view text)>;

// Replaces a store file. When the current file exists but cannot be read, or its text fails the
// check, it is moved aside first so one bad byte never silently loses the user's data.
Result<void> replace_store_file(std::filesystem::path const& file, std::string_view bytes,
                                StoreReadCheck const& check);

// Removes the folder with everything in it, trying up to max_retries + 1 times and waiting
// delay_ms between tries on the calling task's executor.
boost::asio::awaitable<Result<void>> remove_dir_with_retries(std::filesystem::path path, uint64_t delay_ms,
                                                             uint32_t max_retries);

}  // namespace norvel::common
