/*
 * Reads one directory into a vector of entries, either by path through the filesystem library or
 * through a descriptor opened on an already resolved path. In the second form each entry's type is
 * looked up relative to that descriptor, so the names and the types come from the same open
 * folder. Once the loop over the entries has begun, neither form returns an error.
 */
#include "builtin_tools/file_tools/detail/dir_listing.hpp"

#include "platform/resolved_files.hpp"

#include <filesystem>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace norvel::tools::detail {
namespace fs = std::filesystem;

Result<Listing> list_directory(std::string const& dir, bool resolve_file_links) {
  std::error_code ec;
  fs::directory_iterator it(fs::path(dir), ec);
  if (ec) return os_error(ec);
  Listing out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto const& entry = *it;
    ListedEntry listed;
    listed.path = entry.path().native();
    std::size_t const slash = listed.path.rfind('/');
    listed.name_at = slash == std::string::npos ? 0 : slash + 1;
    std::error_code type_ec;
    // This looks at the entry itself, while the two type checks below follow links, so a link to a
    // folder ends up with `is_link` true and type `directory`.
    listed.is_link = entry.is_symlink(type_ec);
    if (!type_ec) {
      if (entry.is_directory(type_ec) && !type_ec)
        listed.type = ListedEntry::Type::directory;
      else if (!type_ec && entry.is_regular_file(type_ec) && !type_ec)
        listed.type = ListedEntry::Type::file;
    }
    if (listed.is_link && (listed.type == ListedEntry::Type::directory ||
                           (listed.type == ListedEntry::Type::file && resolve_file_links))) {
      std::error_code link_ec;
      fs::path target = fs::canonical(entry.path(), link_ec);
      // An unresolvable target leaves `link_target` empty, but the type found above stands.
      if (!link_ec) listed.link_target = target.native();
    }
    out.push_back(std::move(listed));
  }
  return out;
}

namespace {

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

ListedEntry::Type type_of(mode_t mode) {
  if (S_ISDIR(mode)) return ListedEntry::Type::directory;
  if (S_ISREG(mode)) return ListedEntry::Type::file;
  return ListedEntry::Type::other;
}

}  // namespace

Result<Listing> list_pinned_directory(std::string const& dir, std::string const& pinned, bool resolve_file_links) {
  auto fd = platform::open_for_reading(pinned, platform::Lookup::NoLinks, true);
  if (!fd) return fd.error();
  std::unique_ptr<DIR, DirClose> d(::fdopendir(*fd));
  if (!d) {
    // Saved first because close may overwrite errno. The descriptor is still ours to close here;
    // after a successful fdopendir, closedir does it.
    int const err = errno;
    ::close(*fd);
    return os_error(err);
  }
  int const dfd = ::dirfd(d.get());
  std::string const prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  std::string const pinned_prefix = pinned.empty() || pinned.back() == '/' ? pinned : pinned + "/";
  Listing out;
  // readdir gives null both at the end and on an error, so a broken read just ends the loop.
  while (dirent const* e = ::readdir(d.get())) {
    std::string_view const name(e->d_name);
    if (name == "." || name == "..") continue;
    ListedEntry listed;
    listed.path = prefix + std::string(name);
    // For `dir` "src" the prefix is "src/" and the name starts at 4.
    listed.name_at = prefix.size();
    listed.open_path = pinned_prefix + std::string(name);
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      out.push_back(std::move(listed));
      continue;
    }
    listed.is_link = S_ISLNK(st.st_mode);
    if (!listed.is_link) {
      listed.type = type_of(st.st_mode);
    } else if (::fstatat(dfd, e->d_name, &st, 0) == 0) {
      // `st` now describes the target; a dangling link fails the second lookup and stays `other`.
      listed.type = type_of(st.st_mode);
      if (listed.type == ListedEntry::Type::directory ||
          (listed.type == ListedEntry::Type::file && resolve_file_links)) {
        std::error_code link_ec;
        fs::path target = fs::canonical(fs::path(listed.open_path), link_ec);
        if (!link_ec) listed.link_target = target.native();
      }
      // Opened by its target, which the walk checks against its folders first.
      listed.open_path = listed.link_target;
    }
    out.push_back(std::move(listed));
  }
  return out;
}

}  // namespace norvel::tools::detail
