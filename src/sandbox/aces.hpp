// Access entries of a sandbox SID on single paths and on whole folder trees, and the two
// conversions the stored records need: folder keys and SID texts.
#pragma once

#include "platform/folder_acl.hpp"
#include "sandbox/progress.hpp"
#include "sandbox/sandbox_error.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace norvel::sandbox {

using platform::SidBytes;
using platform::kGenericAll;
using platform::kGenericExecute;
using platform::kGenericRead;
using platform::kGenericWrite;

// The ACL backend; the system's POSIX ACLs unless replaced.
std::shared_ptr<platform::FolderAcl> folder_acl();
void set_folder_acl(std::shared_ptr<platform::FolderAcl> acl);

// Adds an allow entry unless the SID already has one there (whatever its rights).
SandboxResult<> grant_ace(std::filesystem::path const& path, SidBytes const& sid, std::uint32_t mask, bool inherit);
SandboxResult<> revoke_ace(std::filesystem::path const& path, SidBytes const& sid);
bool has_ace_for_sid(std::filesystem::path const& path, SidBytes const& sid);
// has_ace_for_sid on the canonical form of the path.
bool ace_still_valid(std::filesystem::path const& path, SidBytes const& sid);

// Grants the folder and everything below it, counting each entry into `record.processed`.
// Fails with the root's failure, or with "cancelled" once `record.cancelled` is seen below the
// root. Symbolic links below the root are neither granted through nor descended into.
SandboxResult<> set_aces_recursive(std::filesystem::path const& path, SidBytes const& sid, std::uint32_t mask,
                                   AceTaskProgress& record);
SandboxResult<> grant_aces_in_tree(std::filesystem::path const& folder, SidBytes const& sid, std::uint32_t mask,
                                   AceTaskProgress& record);
// Best effort; reports nothing.
void revoke_aces_recursive(std::filesystem::path const& path, SidBytes const& sid);
// 1 for the path, plus every entry below it (links count 1 and are not followed).
std::uint64_t count_entries_recursive(std::filesystem::path const& path);

// The canonical path, or the path as given when it cannot be resolved.
std::string normalize_dir_key(std::filesystem::path const& path);

// Two lower-case hex digits a byte.
std::string sid_hex(SidBytes const& sid);
Result<SidBytes> sid_from_hex(std::string_view text);

}  // namespace norvel::sandbox
