// Access entries of sandbox identities on files and folders, kept in the objects' own ACLs.
#pragma once

#include "common/result.hpp"
#include "platform/sandbox_identity.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace norvel::platform {

// Rights as the desktop's generic access bits.
inline constexpr std::uint32_t kGenericRead = 0x80000000u;
inline constexpr std::uint32_t kGenericWrite = 0x40000000u;
inline constexpr std::uint32_t kGenericExecute = 0x20000000u;
inline constexpr std::uint32_t kGenericAll = 0x10000000u;

class FolderAcl {
 public:
  virtual ~FolderAcl() = default;

  // Adds an allow entry for the SID on this one object; with `inherit` on a folder, objects
  // created below it later get the entry too. Nothing is propagated to existing children. A
  // symbolic link is refused, so a grant never reaches through one. Errors name the call, the
  // path and the system's text.
  virtual Result<void> grant(std::filesystem::path const& path, SidBytes const& sid, std::uint32_t mask,
                             bool inherit) = 0;
  // Removes every entry of the SID on this one object, inheritable ones included.
  virtual Result<void> revoke(std::filesystem::path const& path, SidBytes const& sid) = 0;
  // The rights of the SID's allow entry on the object (read, write and execute bits), or
  // nothing when it has none or its ACL cannot be read.
  virtual std::optional<std::uint32_t> granted(std::filesystem::path const& path, SidBytes const& sid) = 0;
};

// POSIX ACLs: a SID is represented by a group id of its own, drawn from a range no account
// uses, so an entry never widens what a real user or group may do.
std::shared_ptr<FolderAcl> posix_folder_acl();

// The group id that stands for the SID in ACL entries.
std::uint32_t sid_group_id(SidBytes const& sid);

}  // namespace norvel::platform
