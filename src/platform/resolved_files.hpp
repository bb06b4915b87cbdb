// File operations on paths that were resolved and checked before: no lookup along them follows
// a link, so what is opened is the object the check saw, and reads never block on a FIFO.
#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace norvel::platform {

// How a path is looked up. `NoLinks` takes an absolute path with every link already replaced by
// its target (canonical_existing_prefix's result): a link met anywhere along it, one swapped in
// after the check among them, fails the call with "Too many levels of symbolic links (os error
// 40)" instead of leading elsewhere. `Follow` is the usual lookup.
enum class Lookup { Follow, NoLinks };

// `NoLinks` lookups ask the kernel to refuse links in one call (openat2, Linux 5.6 and later) and,
// where it cannot, open one name at a time without following a link, each from the folder opened
// before it. A kernel without the call is noticed on first use; tests turn the single call off to
// run the name-by-name lookup everywhere. Process-wide.
void set_single_call_lookups(bool allowed);

enum class EntryKind { Missing, Regular, Directory, Other };

struct EntryStatus {
  EntryKind kind = EntryKind::Missing;
  std::uint64_t size = 0;
};

// Missing for a path whose object or folder is not there; other failures are errors.
Result<EntryStatus> entry_status(std::filesystem::path const& path, Lookup lookup);

// The whole content of a regular file. A folder fails with the system's "Is a directory (os
// error 21)"; a FIFO, socket or device fails at once with kNotRegularFile, without waiting for
// a writer or reading without end.
inline constexpr std::string_view kNotRegularFile = "not a regular file (FIFO, socket or device)";
Result<std::string> read_regular_file(std::filesystem::path const& path, Lookup lookup);

// As read_regular_file, holding at most `max_bytes`: a file larger than that, whether its status
// says so or it grows past it while it is read, gives nothing, and no more than `max_bytes` + 1
// bytes are ever read or held.
Result<std::optional<std::string>> read_regular_file_within(std::filesystem::path const& path, Lookup lookup,
                                                            std::size_t max_bytes);

// The first `max_bytes` bytes of a regular file, or all of a shorter one.
Result<std::string> read_regular_file_head(std::filesystem::path const& path, Lookup lookup, std::size_t max_bytes);

// As read_regular_file, with a pause once the first `head_bytes` bytes are in: `on_head` gets
// them and the size the file reports, and may wait (for memory to hold the rest, say) before
// anything more is read or allocated.
using FileHeadCallback = std::function<void(std::string_view head, std::uint64_t size)>;
Result<std::string> read_regular_file(std::filesystem::path const& path, Lookup lookup, std::size_t head_bytes,
                                      FileHeadCallback const& on_head);

// A descriptor, which the caller then owns, for reading the regular file (or with `directory`,
// listing the folder) at `path`; any other kind of object fails with kNotRegularFile or "Not a
// directory (os error 20)" without being waited on.
Result<int> open_for_reading(std::filesystem::path const& path, Lookup lookup, bool directory);

// With `Lookup::NoLinks` throughout:

// Writes the bytes at the end of an existing regular file; nothing is created. A file with more
// than one name (hard links) is not changed in place, since another name may lie outside the
// folders the caller was held to: a copy of it with the bytes added replaces it under this name,
// as replace_resolved_file does, and the other names keep what they held. The copy is made by the
// kernel or in pieces of at most 1 MiB, never with the whole file in memory.
Result<void> append_resolved_file(std::filesystem::path const& path, std::string_view bytes);

// Replaces the file's content as common::replace_user_file does (a fresh sibling renamed over
// it, the old permission bits kept), with the folder opened once and both names looked up in it.
// The file's other hard links, if any, keep the old content. A path ending in a separator names
// a folder and fails with "Is a directory (os error 21)", as the kernel refuses to make a file there.
Result<void> replace_resolved_file(std::filesystem::path const& path, std::string_view bytes);

// Creates the folder and its missing ancestors, each looked up in the one before it.
Result<void> create_resolved_directories(std::filesystem::path const& path);

}  // namespace norvel::platform
