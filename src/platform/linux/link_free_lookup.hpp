// Lookups that follow no symbolic link, shared by the resolved-path and opened-folder operations.
#pragma once

#include "common/result.hpp"
#include "platform/linux/unique_fd.hpp"

#include <span>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>

namespace norvel::platform::detail {

// Opens `path` from the folder `dir` (or AT_FDCWD) with no link followed anywhere along it: a
// link fails the call with ELOOP. With `beneath` the path must stay below `dir`. One openat2 call
// where the kernel has it (5.6 and later); elsewhere a walk that opens one name at a time with
// O_NOFOLLOW, each from the folder opened before it, which the kernel cannot redirect either.
Result<UniqueFd> open_without_links(int dir, char const* path, int flags, mode_t mode = 0, bool beneath = false);

// Puts the pieces, one after the other, under `name` in the folder `dir` through a fresh sibling
// renamed over it. `existing` is the status of what stands there now (its permission bits are
// kept); `expected`, when given, is the file the caller read, and the rename is given up with
// EAGAIN if another one stands under the name by then.
Result<void> replace_in_folder(int dir, char const* name, std::span<std::string_view const> pieces,
                               struct stat const* existing, struct stat const* expected);
// The same, with everything `copy_first` holds (read from its start) before the pieces.
Result<void> replace_in_folder(int dir, char const* name, int copy_first, std::span<std::string_view const> pieces,
                               struct stat const* existing, struct stat const* expected);

// The status of an opened object that is to be read or written as a file: a folder fails with
// EISDIR, anything else that is not a regular file with kNotRegularFile.
Result<struct stat> regular_file_status(int fd);

}  // namespace norvel::platform::detail
