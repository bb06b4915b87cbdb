/*
 * Puts a SID's entries on folder trees and takes them off again, through one process-wide ACL
 * backend. Tree grants and revokes first resolve links in the root, then walk down with error
 * codes instead of exceptions, so a folder that cannot be listed ends its own branch and not the
 * whole walk. The grant walk reports through the task's AceTaskProgress: it adds to `processed`
 * and stops at `cancelled`. Folder keys and hex SIDs are made here too, which lets stored records
 * be matched to paths and entries later.
 */
#include "sandbox/aces.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <system_error>

namespace norvel::sandbox {
namespace fs = std::filesystem;
namespace {

struct AclSlot {
  std::mutex mutex;
  std::shared_ptr<platform::FolderAcl> acl;
};

AclSlot& slot() {
  // Never destroyed: detached grant threads may still use it while the process exits.
  static AclSlot& s = *new AclSlot();
  return s;
}

// is_directory follows links, so a link to a folder passes the first test; the second keeps the
// walks from leaving the tree or looping.
bool is_real_dir(fs::directory_entry const& entry) {
  std::error_code ec;
  return entry.is_directory(ec) && !entry.is_symlink(ec);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The caller holds its own shared_ptr, so a backend replaced in the middle of a call lives until
// that call ends.
std::shared_ptr<platform::FolderAcl> folder_acl() {
  std::lock_guard lock(slot().mutex);
  if (!slot().acl) slot().acl = platform::posix_folder_acl();
  return slot().acl;
}

// Setting null brings the POSIX backend back at the next folder_acl call.
void set_folder_acl(std::shared_ptr<platform::FolderAcl> acl) {
  std::lock_guard lock(slot().mutex);
  slot().acl = std::move(acl);
}

SandboxResult<> grant_ace(fs::path const& path, SidBytes const& sid, std::uint32_t mask, bool inherit) {
  auto acl = folder_acl();
  // An entry with other rights also ends here as success. To change rights, revoke first, as the
  // flow task does for its changed folders.
  if (acl->granted(path, sid)) return {};
  if (auto r = acl->grant(path, sid, mask, inherit); !r) return SandboxError::ace(r.error().message);
  return {};
}

SandboxResult<> revoke_ace(fs::path const& path, SidBytes const& sid) {
  if (auto r = folder_acl()->revoke(path, sid); !r) return SandboxError::ace(r.error().message);
  return {};
}

bool has_ace_for_sid(fs::path const& path, SidBytes const& sid) { return folder_acl()->granted(path, sid).has_value(); }

bool ace_still_valid(fs::path const& path, SidBytes const& sid) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  fs::path const& checked = ec ? path : canonical;
  bool const valid = has_ace_for_sid(checked, sid);
  spdlog::debug("[ACE_MANAGER] ace_still_valid({}) = {}", checked.string(), valid);
  return valid;
}

SandboxResult<> set_aces_recursive(fs::path const& path, SidBytes const& sid, std::uint32_t mask,
                                   AceTaskProgress& record) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  fs::path const root = ec ? path : canonical;
  if (auto r = grant_ace(root, sid, mask, true); !r) return r;
  record.processed.fetch_add(1);
  return grant_aces_in_tree(root, sid, mask, record);
}

SandboxResult<> grant_aces_in_tree(fs::path const& folder, SidBytes const& sid, std::uint32_t mask,
                                   AceTaskProgress& record) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    spdlog::debug("[ACE_MANAGER] Cannot read dir {}: {}", folder.string(), os_error(ec).message);
    return {};
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // Looked at before each entry. Failed grants below are only logged, so this is the one failure
    // the walk returns, and each level passes it up unchanged.
    if (record.cancelled.load()) return SandboxError::ace("cancelled");
    fs::path const child = it->path();
    bool const is_folder = is_real_dir(*it);
    if (auto r = grant_ace(child, sid, mask, is_folder); !r)
      spdlog::debug("[ACE_MANAGER] Skip {}: {}", child.string(), r.error().display());
    // Skipped entries count as well: `processed` is the number of entries visited, not of entries
    // granted.
    record.processed.fetch_add(1);
    if (is_folder)
      if (auto r = grant_aces_in_tree(child, sid, mask, record); !r) return r;
  }
  return {};
}

namespace {

void revoke_tree(fs::path const& path, SidBytes const& sid) {
  (void)revoke_ace(path, sid);
  std::error_code ec;
  // The root is canonical by now unless it could not be resolved, and the recursion enters real
  // folders only.
  if (fs::is_symlink(fs::symlink_status(path, ec))) return;
  fs::directory_iterator it(path, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (is_real_dir(*it))
      revoke_tree(it->path(), sid);
    else
      (void)revoke_ace(it->path(), sid);
  }
}

}  // namespace

void revoke_aces_recursive(fs::path const& path, SidBytes const& sid) {
  // The grant resolved the root the same way, so a link given here reaches the granted tree.
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  revoke_tree(ec ? path : canonical, sid);
}

// A folder holding one file and one subfolder with a single file gives 1 + 1 + (1 + 1) = 4. A
// plain file cannot be listed and gives 1.
std::uint64_t count_entries_recursive(fs::path const& path) {
  std::uint64_t count = 1;
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec))) return count;
  fs::directory_iterator it(path, ec);
  if (ec) return count;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    count += is_real_dir(*it) ? count_entries_recursive(it->path()) : 1;
  }
  return count;
}

std::string normalize_dir_key(fs::path const& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path.string() : canonical.string();
}

std::string sid_hex(SidBytes const& sid) {
  std::string out;
  out.reserve(sid.size() * 2);
  for (auto b : sid) out += fmt::format("{:02x}", b);
  return out;
}

Result<SidBytes> sid_from_hex(std::string_view text) {
  SidBytes out;
  std::size_t i = 0;
  // Takes whole pairs only: "4f" gives 4 * 16 + 15 = 79, while "4fa" stops with i = 2 and fails
  // below as odd. Empty text gives an empty SID, which callers must check for themselves.
  for (; i + 1 < text.size(); i += 2) {
    int const hi = hex_digit(text[i]);
    int const lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return fail("Invalid hex at offset {}: invalid digit found in string", i);
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  if (i < text.size()) return fail("Invalid hex at offset {}: odd number of digits", i);
  return out;
}

}  // namespace norvel::sandbox
