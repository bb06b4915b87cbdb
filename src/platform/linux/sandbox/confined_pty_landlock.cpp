// Confined pseudo-terminal children: a Landlock rule set is built here from the allowed folders
// and the child enforces it on itself between fork and exec, so nothing it runs escapes it.
#include "platform/confined_pty.hpp"

#include "platform/linux/terminal/pty_spawn.hpp"
#include "platform/linux/unique_fd.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace norvel::platform {
namespace {

// Rights and fields of later interface versions than the system headers know.
constexpr std::uint64_t kTruncate = 1ULL << 14;   // version 3
constexpr std::uint64_t kIoctlDev = 1ULL << 15;   // version 5
constexpr std::uint64_t kScopeAbstractUnix = 1ULL << 0;  // version 6
constexpr std::uint64_t kScopeSignal = 1ULL << 1;        // version 6

struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};

constexpr std::uint64_t kRead = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
constexpr std::uint64_t kExecute = LANDLOCK_ACCESS_FS_EXECUTE;
constexpr std::uint64_t kWriteBase = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                                     LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_DIR |
                                     LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK |
                                     LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_SYM;
constexpr std::uint64_t kFileRights =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE | kTruncate | kIoctlDev;

std::uint64_t handled_rights(int abi) {
  std::uint64_t all = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // version 1
  if (abi >= 2) all |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) all |= kTruncate;
  if (abi >= 5) all |= kIoctlDev;
  return all;
}

std::uint64_t write_rights(int abi) {
  std::uint64_t w = kWriteBase;
  if (abi >= 2) w |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) w |= kTruncate;
  return w;
}

using pty_detail::call_failed;

// What a shell and the programs it starts need besides the granted folders.
std::vector<std::pair<std::string, std::uint64_t>> base_folders(int abi) {
  std::uint64_t const system = kRead | kExecute;
  // Named devices only: the rest of /dev (disks among them) stays out of reach.
  std::uint64_t const devices = kRead | LANDLOCK_ACCESS_FS_WRITE_FILE | (abi >= 3 ? kTruncate : 0) |
                                (abi >= 5 ? kIoctlDev : 0);
  return {{"/usr", system},         {"/bin", system},         {"/sbin", system},        {"/lib", system},
          {"/lib32", system},       {"/lib64", system},       {"/libx32", system},      {"/etc", system},
          {"/proc", kRead},         {"/dev/null", devices},   {"/dev/zero", devices},   {"/dev/full", devices},
          {"/dev/random", devices}, {"/dev/urandom", devices}, {"/dev/tty", devices},   {"/dev/ptmx", devices},
          {"/dev/pts", devices}};
}

Result<void> add_rule(int ruleset, std::filesystem::path const& path, std::uint64_t rights, std::uint64_t handled) {
  UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) return ok();  // nothing there to allow
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return call_failed("fstat", errno);
  if (!S_ISDIR(st.st_mode)) rights &= kFileRights;
  rights &= handled;
  if (rights == 0) return ok();
  landlock_path_beneath_attr attr{};
  attr.allowed_access = rights;
  attr.parent_fd = fd.get();
  if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &attr, 0) != 0)
    return call_failed("landlock_add_rule", errno);
  return ok();
}

Result<UniqueFd> build_ruleset(Confinement const& confinement) {
  int const abi = confinement_abi();
  if (abi < kRequiredConfinementAbi)
    return fail("landlock_create_ruleset failed: the kernel's confinement interface is version {}, version {} is "
                "needed",
                abi, kRequiredConfinementAbi);
  RulesetAttr attr{handled_rights(abi), 0, abi >= 6 ? (kScopeAbstractUnix | kScopeSignal) : 0};
  std::size_t const size = abi >= 6 ? sizeof(RulesetAttr) : (abi >= 4 ? 16 : 8);
  UniqueFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0)));
  if (!ruleset) return call_failed("landlock_create_ruleset", errno);
  for (auto const& [path, rights] : base_folders(abi))
    if (auto r = add_rule(ruleset.get(), path, rights, attr.handled_access_fs); !r) return r.error();
  for (auto const& f : confinement.folders) {
    std::uint64_t rights = 0;
    if (f.read) rights |= kRead;
    if (f.write) rights |= write_rights(abi);
    if (f.execute) rights |= kExecute;
    if (auto r = add_rule(ruleset.get(), f.path, rights, attr.handled_access_fs); !r) return r.error();
  }
  return ruleset;
}

constexpr std::array<char const*, 2> kConfineSteps{"prctl(PR_SET_NO_NEW_PRIVS)", "landlock_restrict_self"};

// Runs in the child between fork and exec: the rule set holds for it and all it starts.
int confine_self(void const* context) {
  int const ruleset = *static_cast<int const*>(context);
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return 0;
  if (::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) return 1;
  return -1;
}

}  // namespace

namespace {
std::atomic<int> abi_override{-1};
}  // namespace

int confinement_abi() {
  if (int const forced = abi_override.load(); forced >= 0) return forced;
  long const v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return v < 0 ? 0 : static_cast<int>(v);
}

void override_confinement_abi(std::optional<int> abi) { abi_override.store(abi ? std::max(*abi, 0) : -1); }

Result<std::unique_ptr<ConfinedPtyChild>> open_confined_pty_child(PtyOpenRequest const& request,
                                                                  Confinement const& confinement) {
  auto ruleset = build_ruleset(confinement);
  if (!ruleset) return ruleset.error();
  int const ruleset_fd = ruleset->get();
  auto spawned = pty_detail::spawn_on_pty(request, {kConfineSteps, &confine_self, &ruleset_fd});
  if (!spawned) return spawned.error();
  return std::unique_ptr<ConfinedPtyChild>(
      std::make_unique<pty_detail::PtyChildOf<ConfinedPtyChild>>(std::move(*spawned)));
}

}  // namespace norvel::platform
