// Path rules for POSIX file systems.
#include "platform/paths.hpp"

#include <algorithm>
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

bool is_missing(std::error_code const& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

}  // namespace

Result<fs::path> canonical_existing_prefix(fs::path const& p) {
  std::error_code ec;
  fs::path full = p.is_absolute() ? p : fs::absolute(p, ec);
  if (ec) return os_error(ec);
  full = normalize_lexically(full);

  std::vector<fs::path> parts;
  for (auto const& part : full)
    if (!part.empty()) parts.push_back(part);

  for (std::size_t n = parts.size(); n > 0; --n) {
    fs::path prefix;
    for (std::size_t i = 0; i < n; ++i) prefix /= parts[i];
    auto const st = fs::symlink_status(prefix, ec);
    if (ec && !is_missing(ec)) return os_error(ec);
    if (ec || !fs::exists(st)) continue;
    if (fs::is_symlink(st)) {
      auto const target = fs::status(prefix, ec);
      if (ec || !fs::exists(target)) {
        if (ec && !is_missing(ec)) return os_error(ec);
        return fail("dangling symbolic link: {}", prefix.string());
      }
    }
    fs::path resolved = fs::canonical(prefix, ec);
    if (ec) return os_error(ec);
    for (std::size_t i = n; i < parts.size(); ++i) resolved /= parts[i];
    return resolved;
  }
  return full;  // only the root is left, and it always exists
}

bool is_within(fs::path const& path, fs::path const& root) {
  auto const inner = canonical_existing_prefix(path);
  auto const outer = canonical_existing_prefix(root);
  if (!inner || !outer) return false;
  auto i = inner->begin();
  for (auto o = outer->begin(); o != outer->end(); ++o, ++i) {
    if (i == inner->end() || *i != *o) return false;
  }
  return true;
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
