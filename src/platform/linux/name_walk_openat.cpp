// The walk opens each folder with O_PATH | O_NOFOLLOW from the one before and reads links with
// readlinkat, so the kernel never resolves more than one name of the path at a time.
#include "platform/name_walk.hpp"

#include "platform/linux/unique_fd.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace norvel::platform {
namespace fs = std::filesystem;
namespace {

// The 41st link met in one walk fails with ELOOP, so links that lead back to themselves cannot
// keep it going.
constexpr int kWalkMaxLinks = 40;

FileIdentity walk_identity(struct stat const& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The names of `text` in order; empty names (repeated or trailing separators) left out.
std::vector<std::string> walk_names(std::string_view text) {
  std::vector<std::string> out;
  // The bound includes text.size(), where the last step finds no slash and moves past the end. For
  // "a//b", i goes 0, 2, 3, 5 and the empty name at 2 is dropped.
  for (std::size_t i = 0; i <= text.size();) {
    std::size_t const slash = text.find('/', i);
    std::size_t const end = slash == std::string_view::npos ? text.size() : slash;
    if (end > i) out.emplace_back(text.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

Result<std::string> walk_read_link(int dir, char const* name) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t const n = ::readlinkat(dir, name, target.data(), target.size());
    if (n < 0) return os_error(errno);
    // readlinkat cuts a long target without an error, so a completely filled buffer may hold only
    // part of it. A target of exactly 256 bytes is read again with room for 512.
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// An opened folder and the path it was reached by. The walk stacks these from the root down, so
// ".." drops the top one instead of asking the kernel for a parent.
struct WalkLevel {
  UniqueFd fd;
  fs::path path;
};

}  // namespace

// Takes names off `pending` and looks each up from the top of `levels`. Folders entered and links
// followed go into `way` in the order they were met; the end of the path goes into `resolved`
// instead.
Result<WalkedPath> walk_name_by_name(fs::path const& path) {
  std::string const& text = path.native();
  if (text.empty()) return os_error(ENOENT);
  // Calls taking a C string would stop at the NUL and look up a shorter name.
  if (text.find('\0') != std::string::npos) return os_error(EINVAL);
  fs::path absolute = path;
  if (!path.is_absolute()) {
    std::error_code ec;
    absolute = fs::current_path(ec) / path;
    if (ec) return os_error(ec);
  }
  // Names still to take, the next one last.
  std::vector<std::string> pending = walk_names(absolute.native());
  std::reverse(pending.begin(), pending.end());
  std::vector<WalkLevel> levels;
  int const root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return os_error(errno);
  levels.push_back({UniqueFd(root), "/"});
  WalkedPath out;
  int links = 0;
  // A trailing "." does not count as a further name, but ".." does, so the name before it still
  // has to be a folder that opens.
  auto more_names = [&] {
    for (auto const& n : pending)
      if (n != ".") return true;
    return false;
  };
  while (!pending.empty()) {
    std::string const name = std::move(pending.back());
    pending.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      // The root level stays, so ".." at the root remains there and `levels` is never empty.
      if (levels.size() > 1) levels.pop_back();
      continue;
    }
    WalkLevel const& here = levels.back();
    fs::path const at = here.path / name;
    struct stat st {};
    if (::fstatat(here.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return os_error(errno);
      // What is not there is taken as written, ready to be made.
      out.resolved = at;
      while (!pending.empty()) {
        std::string rest = std::move(pending.back());
        pending.pop_back();
        if (rest == ".") continue;
        // A missing folder has no parent to step back to, so "gone/../x" fails, while "gone/x" is
        // kept as written.
        if (rest == "..") return os_error(ENOENT);
        out.resolved /= rest;
      }
      return out;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kWalkMaxLinks) return os_error(ELOOP);
      auto target = walk_read_link(here.fd.get(), name.c_str());
      if (!target) return target.error();
      if (target->empty()) return os_error(ENOENT);
      out.way.push_back({at, true, walk_identity(st), *target});
      // An absolute target starts again from the root's descriptor; a relative one goes on from
      // the link's folder. `here` may dangle after this and is not used again.
      if (target->front() == '/') levels.resize(1);
      auto names = walk_names(*target);
      // Reversed because the next name is last: with z pending, a link to "x/y" gives z, y, x.
      pending.insert(pending.end(), names.rbegin(), names.rend());
      continue;
    }
    if (!more_names()) {
      out.resolved = at;
      out.identity = walk_identity(st);
      out.folder = S_ISDIR(st.st_mode);
      return out;
    }
    if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
    // A link put in this place since the status call fails here instead of being followed.
    int const fd = ::openat(here.fd.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    UniqueFd opened(fd);
    struct stat now {};
    if (::fstat(opened.get(), &now) != 0) return os_error(errno);
    // The identity comes from the opened descriptor, so it describes the folder the walk really
    // goes through, even if the name was replaced meanwhile.
    out.way.push_back({at, false, walk_identity(now), {}});
    levels.push_back({std::move(opened), at});
  }
  // The walk ended on a folder it had opened (the root, or one reached again through "..").
  struct stat st {};
  if (::fstat(levels.back().fd.get(), &st) != 0) return os_error(errno);
  out.resolved = levels.back().path;
  out.identity = walk_identity(st);
  out.folder = true;
  // The end is not part of the way to it: "/a/b/.." ends on /a, so /a is removed while /a/b stays.
  std::erase_if(out.way, [&](NameOnTheWay const& n) { return !n.link && n.path == out.resolved; });
  return out;
}

// Only the last name is kept from being followed; links earlier in the path are. A missing name
// gives an empty optional, not an error.
Result<std::optional<NameLook>> look_at_name(fs::path const& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<NameLook>();
    return os_error(errno);
  }
  NameLook look;
  look.identity = walk_identity(st);
  look.folder = S_ISDIR(st.st_mode);
  look.link = S_ISLNK(st.st_mode);
  look.regular = S_ISREG(st.st_mode);
  return std::optional<NameLook>(look);
}

}  // namespace norvel::platform
