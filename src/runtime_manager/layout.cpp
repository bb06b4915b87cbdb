/*
 * Settles where the runtimes folder is and which Python folder inside it to use. runtimes_dir()
 * finds the root, and the Python lookups append fixed names to it, so an override of the root
 * moves them too. Nothing here creates a folder or keeps an answer between calls.
 */
#include "runtime_manager/layout.hpp"

#include "common/utf8.hpp"
#include "runtime_manager/detail/os.hpp"
#include "runtime_manager/settings.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

namespace norvel::runtimes {

namespace fs = std::filesystem;

fs::path runtimes_dir_for_exe_dir(fs::path const& exe_dir, std::string_view dev_project_folder) {
  std::error_code ec;
  fs::path const beside = exe_dir / "runtimes";
  // Links are not followed, so a dangling link named "runtimes" still counts as present; a status
  // that cannot be read falls through to the search.
  if (fs::symlink_status(beside, ec).type() != fs::file_type::not_found && !ec) return beside;

  fs::path folder = exe_dir;
  // With the project folder named "norvel", /w/norvel/build/bin matches in the third round and
  // gives /w/norvel/runtimes.
  for (int i = 0; i < 5 && !folder.empty(); ++i) {
    if (!dev_project_folder.empty() && folder.filename() == dev_project_folder) return folder / "runtimes";
    fs::path parent = folder.parent_path();
    // The root is its own parent, so the climb ends there.
    if (parent == folder) break;
    folder = std::move(parent);
  }
  return beside;
}

Result<fs::path> runtimes_dir() {
  if (char const* forced = std::getenv("NORVEL_RUNTIMES_DIR"); forced != nullptr && *forced != '\0')
    return fs::path(forced);
  auto exe = detail::current_exe_path();
  if (!exe) return fail("Failed to get current exe path: {}", exe.error().message);
  fs::path const exe_dir = exe->parent_path();
  if (exe_dir.empty()) return fail("Failed to get exe directory");
  return runtimes_dir_for_exe_dir(exe_dir, runtime_settings().dev_project_folder);
}

std::optional<fs::path> find_cpython_dir(fs::directory_iterator& listing) {
  std::error_code ec;
  for (; listing != fs::directory_iterator(); listing.increment(ec)) {
    if (ec) return std::nullopt;
    fs::directory_entry const& entry = *listing;
    std::error_code kind_ec;
    if (!entry.is_directory(kind_ec) || kind_ec) continue;
    std::string const name = entry.path().filename().string();
    if (!common::is_valid_utf8(name) || name.size() < cpython_prefix.size()) continue;
    if (name.compare(0, cpython_prefix.size(), cpython_prefix) != 0) continue;
    fs::path found = entry.path();
    // Moves past the match first, so the next call resumes after it; otherwise
    // find_runtime_python() would receive the same folder forever.
    listing.increment(ec);
    return found;
  }
  return std::nullopt;
}

std::optional<fs::path> find_runtime_python() {
  auto root = runtimes_dir();
  if (!root) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator listing(*root / uv_python_subdir, ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> best;
  while (auto dir = find_cpython_dir(listing)) {
    // Names compare as text: cpython-3.11.9 ranks above cpython-3.11.14, because '9' sorts after
    // '1'.
    if (!best || dir->filename().string() > best->filename().string()) best = std::move(dir);
  }
  return best;
}

Result<fs::path> uv_python_dir() {
  auto root = runtimes_dir();
  if (!root) return root.error();
  return *root / uv_python_subdir;
}

// uv's Linux builds keep the interpreter and the scripts together in bin/.
fs::path python_executable_in(fs::path const& python_dir) { return python_dir / "bin" / "python3"; }
fs::path python_scripts_dir(fs::path const& python_dir) { return python_dir / "bin"; }

}  // namespace norvel::runtimes
