// Path rules for POSIX file systems.
#include "platform/paths.hpp"

#include <algorithm>
#include <deque>
#include <system_error>
#include <vector>

namespace norvel::platform {

namespace fs = std::filesystem;

fs::path normalize_lexically(fs::path const& p) {
  fs::path out = p.lexically_normal();
  // "a/b/" normalises to "a/b/" (an empty last element); the folder is the same without it.
  if (!out.empty() && !out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

namespace {

// The kernel gives up after as many links in one lookup.
constexpr int kMaxLinks = 40;

bool is_missing(std::error_code const& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

}  // namespace

Result<fs::path> canonical_existing_prefix(fs::path const& p) {
  // The kernel takes a path only up to its first NUL; the rest would be silently dropped.
  if (p.native().find('\0') != std::string::npos) return fail("the path holds a NUL byte");
  std::error_code ec;
  fs::path const full = p.is_absolute() ? p : fs::absolute(p, ec);
  if (ec) return os_error(ec);

  // Components still to walk, front first; a link's target is put in front of the rest, so
  // a ".." after a link leaves the folder the link leads to, as the kernel's lookup does.
  std::deque<fs::path> pending;
  for (auto const& part : full.relative_path())
    if (!part.empty()) pending.push_back(part);
  // "name/" and "name/." ask for a folder: the kernel refuses them on anything else.
  bool const wants_folder = !full.relative_path().empty() && (full.filename().empty() || full.filename() == ".");

  fs::path resolved = full.root_path();
  bool missing = false;    // from here on nothing exists, so nothing can be a link
  bool is_folder = true;   // what `resolved` names, while it exists
  int links = 0;
  auto not_a_folder = [] { return os_error(std::make_error_code(std::errc::not_a_directory)); };
  while (!pending.empty()) {
    fs::path const part = std::move(pending.front());
    pending.pop_front();
    // Every step below a name needs that name to be a folder.
    if (!missing && !is_folder) return not_a_folder();
    if (part == ".") continue;
    if (part == "..") {
      // The kernel looks the missing name up before it could step back out of it.
      if (missing) return os_error(std::make_error_code(std::errc::no_such_file_or_directory));
      resolved = resolved.parent_path();  // the root's parent is the root
      continue;
    }
    fs::path const next = resolved / part;
    if (missing) {
      resolved = next;
      continue;
    }
    auto const st = fs::symlink_status(next, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return os_error(ec);
    if (ec || !fs::exists(st)) {
      missing = true;
      resolved = next;
      continue;
    }
    if (!fs::is_symlink(st)) {
      resolved = next;
      is_folder = fs::is_directory(st);
      continue;
    }
    if (++links > kMaxLinks) return os_error(std::make_error_code(std::errc::too_many_symbolic_link_levels));
    // A link whose target is not there would create or reach that target elsewhere; such a
    // path is refused rather than followed.
    auto const target_status = fs::status(next, ec);
    if (ec || !fs::exists(target_status)) {
      if (ec && !is_missing(ec)) return os_error(ec);
      return fail("dangling symbolic link: {}", next.string());
    }
    fs::path const target = fs::read_symlink(next, ec);
    if (ec) return os_error(ec);
    std::vector<fs::path> target_parts;
    for (auto const& t : target.relative_path())
      if (!t.empty()) target_parts.push_back(t);
    // A link's target written "dir/" asks for a folder as well.
    if (!target.empty() && target.native().back() == '/') target_parts.push_back(".");
    pending.insert(pending.begin(), target_parts.begin(), target_parts.end());
    if (target.is_absolute()) resolved = target.root_path();
    // Its target is walked from the link's own folder.
    is_folder = true;
  }
  if (wants_folder) {
    if (!missing && !is_folder) return not_a_folder();
    // Kept, so a file is never made under a name that asked for a folder.
    if (missing) resolved /= "";
  }
  return resolved;
}

bool is_within(fs::path const& path, fs::path const& root) {
  auto const inner = canonical_existing_prefix(path);
  auto const outer = canonical_existing_prefix(root);
  return inner && outer && lexically_within(*inner, *outer);
}

std::string zip_entry_name_to_posix(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool zip_entry_names_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && zip_entry_name_to_posix(a) == zip_entry_name_to_posix(b);
}

}  // namespace norvel::platform
