// The Landlock rights the confined terminal hands out, shared by the rule set built before the
// start and the start helper that completes it inside the sandbox's own view of the system.
#pragma once

#include <cstdint>

#include <linux/landlock.h>

namespace norvel::platform::landlock {

// Rights and fields of later interface versions than the system headers know.
inline constexpr std::uint64_t kTruncate = 1ULL << 14;   // version 3
inline constexpr std::uint64_t kIoctlDev = 1ULL << 15;   // version 5
inline constexpr std::uint64_t kScopeAbstractUnix = 1ULL << 0;  // version 6
inline constexpr std::uint64_t kScopeSignal = 1ULL << 1;        // version 6

inline constexpr std::uint64_t kRead = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
inline constexpr std::uint64_t kExecute = LANDLOCK_ACCESS_FS_EXECUTE;
inline constexpr std::uint64_t kWriteBase =
    LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
    LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK |
    LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_SYM;
inline constexpr std::uint64_t kFileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                             LANDLOCK_ACCESS_FS_READ_FILE | kTruncate | kIoctlDev;

struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};

inline std::uint64_t handled_rights(int abi) {
  std::uint64_t all = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // version 1
  if (abi >= 2) all |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) all |= kTruncate;
  if (abi >= 5) all |= kIoctlDev;
  return all;
}

inline std::uint64_t write_rights(int abi) {
  std::uint64_t w = kWriteBase;
  if (abi >= 2) w |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) w |= kTruncate;
  return w;
}

// What a terminal device needs: reading, writing and its controls.
inline std::uint64_t device_rights(int abi) {
  return kRead | LANDLOCK_ACCESS_FS_WRITE_FILE | (abi >= 3 ? kTruncate : 0) | (abi >= 5 ? kIoctlDev : 0);
}

// The steps of the start helper, in the order it takes them; it reports the index of the one
// that failed.
inline constexpr char const* kHelperSteps[] = {"landlock_add_rule",
                                                "prctl(PR_SET_NO_NEW_PRIVS)",
                                                "landlock_restrict_self",
                                                "execve",
                                                "read(bound folders)",
                                                "stat(bound folder)",
                                                "(bound folder replaced)",
                                                "seccomp(no tracing)",
                                                "open_tree(link)",
                                                "move_mount(link)",
                                                "write(/proc/sys/user/max_user_namespaces)",
                                                "(link replaced)",
                                                "unshare(CLONE_NEWUSER)",
                                                "write(/proc/self/uid_map)",
                                                "capset"};
// The step reported when a bound folder is not the one the caller found at its path.
inline constexpr int kReplacedStep = 6;
// The step that keeps the confined programs from tracing processes and typing into terminals.
inline constexpr int kTraceFilterStep = 7;
// The steps of binding the links on the way to the client's folders onto themselves, which needs
// the capabilities of the user namespace that owns the view's mounts, and of leaving them behind:
// no further user namespace may be made, the program runs in one of its own, without capabilities.
inline constexpr int kLinkTreeStep = 8;
inline constexpr int kLinkMountStep = 9;
inline constexpr int kNamespaceLimitStep = 10;
inline constexpr int kUnshareStep = 12;
inline constexpr int kIdentityMapStep = 13;
inline constexpr int kCapabilitiesStep = 14;
// The step reported when such a link is not the one the caller walked.
inline constexpr int kLinkReplacedStep = 11;

// What the helper writes on its status descriptor: the failed step and its error, or step -1
// once the rules hold and the program is about to run.
struct HelperStatus {
  int step;
  int err;
};

}  // namespace norvel::platform::landlock
