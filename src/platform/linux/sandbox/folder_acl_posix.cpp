// Sandbox grants as named-group entries of POSIX ACLs. Inheritable grants go into the folder's
// default ACL as well, which the kernel copies into objects created below it.
#include "platform/folder_acl.hpp"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <unordered_map>

#include <acl/libacl.h>
#include <grp.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace norvel::platform {
namespace {

// systemd's account ranges leave 0x70000000-0x7fffffff unused, and so do the usual sub-id
// ranges of container tools.
constexpr std::uint32_t kGroupBase = 0x70000000u;
constexpr std::uint32_t kGroupSpan = 0x10000000u;

Error call_failed(std::string_view call, std::filesystem::path const& path, int err) {
  return fail_os(fmt::format("{} failed for '{}': {}", call, path.string(), os_error(err).message), err);
}

// Owns an ACL from libacl. acl_create_entry may move the ACL to new memory and update the handle
// it was given, so callers pass the address of this member; with a copy the destructor would free
// the old handle.
struct AclHandle {
  acl_t acl = nullptr;
  explicit AclHandle(acl_t a) : acl(a) {}
  ~AclHandle() {
    if (acl) acl_free(acl);
  }
  AclHandle(AclHandle const&) = delete;
  AclHandle& operator=(AclHandle const&) = delete;
};

// The entry returned points into the ACL and is usable just as long as that ACL lives and the
// entry is not deleted.
std::optional<acl_entry_t> find_group_entry(acl_t acl, gid_t gid) {
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0 || tag != ACL_GROUP) continue;
    // The qualifier is an allocated copy, so it is freed before either outcome of the comparison.
    auto* q = static_cast<gid_t*>(acl_get_qualifier(entry));
    if (!q) continue;
    bool const same = *q == gid;
    acl_free(q);
    if (same) return entry;
  }
  return std::nullopt;
}

// Named entries are what makes a mask necessary; the owner, owning group and other entries alone
// do without one.
bool has_named_entries(acl_t acl) {
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) == 0 && (tag == ACL_USER || tag == ACL_GROUP)) return true;
  }
  return false;
}

void drop_mask(acl_t acl) {
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) == 0 && tag == ACL_MASK) {
      acl_delete_entry(acl, entry);
      // An ACL has one mask at most, so the walk ends here and does not continue across the
      // deleted entry.
      return;
    }
  }
}

// The mask bounds the named entries and is what the mode's group bits show. An ACL that has
// none gets one equal to its owning group's rights, and an existing one is left as it is, so a
// grant never changes the mode the user sees (a 0600 key stays 0600). The entry records the
// grant; the confinement, not the entry, is what lets a sandboxed process in.
int keep_mask(acl_t* acl) {
  acl_entry_t entry;
  acl_permset_t group_perms = nullptr;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(*acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0) return -1;
    // A mask that is already there ends the work, even if it is narrower than the grant.
    if (tag == ACL_MASK) return 0;
    if (tag == ACL_GROUP_OBJ && acl_get_permset(entry, &group_perms) != 0) return -1;
  }
  acl_entry_t mask;
  if (acl_create_entry(acl, &mask) != 0 || acl_set_tag_type(mask, ACL_MASK) != 0) return -1;
  acl_permset_t perms;
  if (acl_get_permset(mask, &perms) != 0 || acl_clear_perms(perms) != 0) return -1;
  // For a folder of mode 0750 without a mask the owning group has r-x, so the mask becomes r-x and
  // the mode still shows 0750. A new entry with rwx is then effective as r-x.
  if (group_perms) {
    for (acl_perm_t p : {ACL_READ, ACL_WRITE, ACL_EXECUTE})
      if (acl_get_perm(group_perms, p) == 1) acl_add_perm(perms, p);
  }
  return acl_set_permset(mask, perms);
}

// Adds the entry without looking for an older one of the same group, then makes sure that the ACL
// has a mask, without which an ACL with named entries is not valid. Both steps may move the ACL,
// hence the pointer.
int add_group_entry(acl_t* acl, gid_t gid, std::uint32_t mask) {
  acl_entry_t entry;
  acl_permset_t perms;
  if (acl_create_entry(acl, &entry) != 0 || acl_set_tag_type(entry, ACL_GROUP) != 0 ||
      acl_set_qualifier(entry, &gid) != 0 || acl_get_permset(entry, &perms) != 0 || acl_clear_perms(perms) != 0)
    return -1;
  // The generic bits map onto the three ACL rights, and kGenericAll sets all three. Other bits in
  // the mask are ignored.
  bool const all = (mask & kGenericAll) != 0;
  if (all || (mask & kGenericRead)) acl_add_perm(perms, ACL_READ);
  if (all || (mask & kGenericWrite)) acl_add_perm(perms, ACL_WRITE);
  if (all || (mask & kGenericExecute)) acl_add_perm(perms, ACL_EXECUTE);
  return keep_mask(acl);
}

// A default ACL needs the three base entries; a folder without one starts from its own.
int copy_base_entries(acl_t from, acl_t* to) {
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(from, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0) return -1;
    // Named entries and the mask stay behind, so grants made to other groups on the folder itself
    // do not become inheritable. The entry that grant has just added to the access ACL is skipped
    // too and is added to the default ACL on its own.
    if (tag != ACL_USER_OBJ && tag != ACL_GROUP_OBJ && tag != ACL_OTHER) continue;
    acl_entry_t copy;
    if (acl_create_entry(to, &copy) != 0 || acl_copy_entry(copy, entry) != 0) return -1;
  }
  return 0;
}

// Looks at the path itself and not at a link's target, which lets the callers recognise symbolic
// links; acl_get_file and acl_set_file would follow them.
Result<struct stat> lstat_of(std::filesystem::path const& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return call_failed("lstat", path, errno);
  return st;
}

// A group id that names a real group would hand that group the grant: refused.
Result<void> check_unused_group(gid_t gid) {
  // The answer for a group id is remembered for the life of the process, so repeated grants for
  // one SID do not query the group database again. The lock covers the lookup as well, because
  // grants may come from several threads.
  static std::mutex mutex;
  static std::unordered_map<gid_t, std::string> seen;  // group name, empty when unused
  std::lock_guard lock(mutex);
  auto it = seen.find(gid);
  if (it == seen.end()) {
    group g{};
    group* found = nullptr;
    std::array<char, 4096> buffer{};
    std::string name;
    if (getgrgid_r(gid, &g, buffer.data(), buffer.size(), &found) == 0 && found) name = found->gr_name;
    it = seen.emplace(gid, std::move(name)).first;
  }
  if (!it->second.empty()) return fail("group id {} is in use by group '{}'", gid, it->second);
  return ok();
}

class PosixFolderAcl final : public FolderAcl {
 public:
  Result<void> grant(std::filesystem::path const& path, SidBytes const& sid, std::uint32_t mask,
                     bool inherit) override {
    gid_t const gid = sid_group_id(sid);
    // This comes before anything is read or changed, so a refused group id leaves the path's ACLs
    // as they were.
    if (auto r = check_unused_group(gid); !r) return r;
    auto st = lstat_of(path);
    if (!st) return st.error();
    if (S_ISLNK(st->st_mode)) return fail("refusing to grant through the symbolic link '{}'", path.string());
    AclHandle access(acl_get_file(path.c_str(), ACL_TYPE_ACCESS));
    if (!access.acl) return call_failed("acl_get_file", path, errno);
    if (add_group_entry(&access.acl, gid, mask) != 0) return call_failed("acl_create_entry", path, errno);
    if (acl_set_file(path.c_str(), ACL_TYPE_ACCESS, access.acl) != 0) return call_failed("acl_set_file", path, errno);
    // Files have no default ACL, so for them an inheritable grant ends with the access entry.
    if (!inherit || !S_ISDIR(st->st_mode)) return ok();
    AclHandle defaults(acl_get_file(path.c_str(), ACL_TYPE_DEFAULT));
    if (!defaults.acl) return call_failed("acl_get_file", path, errno);
    // A folder without a default ACL yields one with no entries, not an error. The base entries
    // are then taken from the access ACL: mode 0750 gives rwx, r-x and none.
    if (acl_entries(defaults.acl) == 0 && copy_base_entries(access.acl, &defaults.acl) != 0)
      return call_failed("acl_copy_entry", path, errno);
    // A default entry of this group, inherited or from an earlier grant, makes way for the new
    // one, so the rights are replaced and not combined.
    if (auto old = find_group_entry(defaults.acl, gid)) acl_delete_entry(defaults.acl, *old);
    if (add_group_entry(&defaults.acl, gid, mask) != 0) return call_failed("acl_create_entry", path, errno);
    if (acl_set_file(path.c_str(), ACL_TYPE_DEFAULT, defaults.acl) != 0)
      return call_failed("acl_set_file", path, errno);
    return ok();
  }

  Result<void> revoke(std::filesystem::path const& path, SidBytes const& sid) override {
    gid_t const gid = sid_group_id(sid);
    auto st = lstat_of(path);
    if (!st) return st.error();
    // grant refuses links, so there is nothing to take back from one.
    if (S_ISLNK(st->st_mode)) return ok();
    AclHandle access(acl_get_file(path.c_str(), ACL_TYPE_ACCESS));
    if (!access.acl) return call_failed("acl_get_file", path, errno);
    bool changed = false;
    // The search starts again from the first entry after a deletion, since the walk cannot be
    // relied on to continue past a removed entry.
    while (auto entry = find_group_entry(access.acl, gid)) {
      acl_delete_entry(access.acl, *entry);
      changed = true;
    }
    // A path without an entry for this group is not written to, so revoking twice succeeds.
    if (changed) {
      // Without named entries the mask would only hide the group bits of the mode; with others
      // left it stays as it was.
      if (!has_named_entries(access.acl)) drop_mask(access.acl);
      if (acl_set_file(path.c_str(), ACL_TYPE_ACCESS, access.acl) != 0)
        return call_failed("acl_set_file", path, errno);
    }
    if (!S_ISDIR(st->st_mode)) return ok();
    AclHandle defaults(acl_get_file(path.c_str(), ACL_TYPE_DEFAULT));
    if (!defaults.acl) return call_failed("acl_get_file", path, errno);
    bool def_changed = false;
    while (auto entry = find_group_entry(defaults.acl, gid)) {
      acl_delete_entry(defaults.acl, *entry);
      def_changed = true;
    }
    if (!def_changed) return ok();
    // With no named entry left the default ACL is deleted whole, base entries included, and new
    // objects below the folder get their mode from the creating call and its umask again.
    if (!has_named_entries(defaults.acl)) {
      if (acl_delete_def_file(path.c_str()) != 0) return call_failed("acl_delete_def_file", path, errno);
      return ok();
    }
    if (acl_set_file(path.c_str(), ACL_TYPE_DEFAULT, defaults.acl) != 0)
      return call_failed("acl_set_file", path, errno);
    return ok();
  }

  // Reports the rights in the access entry, not narrowed by the mask: a read grant on a 0600 file
  // reads back as kGenericRead. A grant of kGenericAll comes back as the three single bits. No
  // value means that no entry was found or the path could not be read; 0 means an entry without
  // rights.
  std::optional<std::uint32_t> granted(std::filesystem::path const& path, SidBytes const& sid) override {
    auto st = lstat_of(path);
    if (!st || S_ISLNK(st->st_mode)) return std::nullopt;
    AclHandle access(acl_get_file(path.c_str(), ACL_TYPE_ACCESS));
    if (!access.acl) return std::nullopt;
    auto entry = find_group_entry(access.acl, sid_group_id(sid));
    if (!entry) return std::nullopt;
    acl_permset_t perms;
    if (acl_get_permset(*entry, &perms) != 0) return std::nullopt;
    std::uint32_t mask = 0;
    if (acl_get_perm(perms, ACL_READ) == 1) mask |= kGenericRead;
    if (acl_get_perm(perms, ACL_WRITE) == 1) mask |= kGenericWrite;
    if (acl_get_perm(perms, ACL_EXECUTE) == 1) mask |= kGenericExecute;
    return mask;
  }
};

}  // namespace

// The group id depends on nothing but the SID's bytes, so grant, revoke and granted find the same
// entry without stored state, even after a restart. Changing the computation would orphan entries
// already on disk.
std::uint32_t sid_group_id(SidBytes const& sid) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  (void)EVP_Digest(sid.data(), sid.size(), digest.data(), &size, EVP_sha256(), nullptr);
  std::uint32_t v = 0;
  for (int b = 0; b < 4; ++b) v |= static_cast<std::uint32_t>(digest[static_cast<std::size_t>(b)]) << (8 * b);
  // The span is a power of two, so the remainder keeps the low 28 bits: 0xABCDEF12 becomes
  // 0x0BCDEF12, and the id is 0x7BCDEF12.
  return kGroupBase + v % kGroupSpan;
}

std::shared_ptr<FolderAcl> posix_folder_acl() { return std::make_shared<PosixFolderAcl>(); }

}  // namespace norvel::platform
