// The default is a POSIX default ACL of the owner alone (user::rwx, group::---, other::---): the
// mode of a new entry is then what its creator asked for less every group and other bit, and the
// creator's umask does not widen it.
#include "platform/private_defaults.hpp"

#include <sys/acl.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace norvel::platform {
namespace fs = std::filesystem;

namespace {

struct AclFree {
  void operator()(void* acl) const { acl_free(acl); }
};

Result<void> set_owner_only_default(fs::path const& dir, acl_t acl) {
  if (acl_set_file(dir.c_str(), ACL_TYPE_DEFAULT, acl) != 0) {
    return fail("cannot set the default access of {}: {}", dir.string(), std::strerror(errno));
  }
  return ok();
}

}  // namespace

Result<std::size_t> keep_new_entries_private(fs::path const& root) {
  std::unique_ptr<void, AclFree> acl(acl_from_text("u::rwx,g::---,o::---"));
  if (!acl) return fail("cannot build an access list: {}", std::strerror(errno));
  auto const list = static_cast<acl_t>(acl.get());
  std::error_code ec;
  auto const top = fs::symlink_status(root, ec);
  if (ec || !fs::is_directory(top)) return fail("{} is not a folder", root.string());
  if (auto set = set_owner_only_default(root, list); !set) return set.error();
  std::size_t count = 1;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code st_ec;
    auto st = it->symlink_status(st_ec);
    if (st_ec || !fs::is_directory(st)) continue;
    if (set_owner_only_default(it->path(), list)) ++count;
  }
  return count;
}

}  // namespace norvel::platform
