/*
 * Locates the skills folder by comparing folder names upwards from the running executable. Nothing
 * is cached, so each call asks the current services again. The folder and the mode are decided
 * separately: "skills" beside the executable wins for the folder while the mode can still be
 * "dev".
 */
#include "skills/skills_dir.hpp"

#include "skills/services.hpp"

#include <optional>
#include <system_error>

namespace norvel::skills {

namespace fs = std::filesystem;

namespace {

constexpr int kFoldersTested = 5;  // the executable's folder and its four nearest ancestors

Result<fs::path> exe_folder() {
  auto exe = skills_services().current_exe();
  if (!exe) return fail("Failed to get current exe path: {}", exe.error().message);
  if (!exe->has_parent_path() || exe->parent_path() == *exe) return fail("Failed to get exe directory");
  return exe->parent_path();
}

// For /w/proj/out/bin with "proj" as the name, the third test returns /w/proj. A filesystem root
// is its own parent, which ends the climb early.
std::optional<fs::path> dev_root_above(fs::path folder) {
  for (int tested = 0; tested < kFoldersTested; ++tested) {
    if (folder.filename() == dev_root_dir_name()) return folder;
    if (!folder.has_parent_path() || folder.parent_path() == folder) break;
    folder = folder.parent_path();
  }
  return std::nullopt;
}

}  // namespace

std::string_view dev_root_dir_name() { return NORVEL_DEV_ROOT_DIR_NAME; }

Result<fs::path> get_skills_dir() {
  auto folder = exe_folder();
  if (!folder) return folder.error();
  fs::path candidate = *folder / "skills";
  std::error_code ec;
  if (fs::exists(candidate, ec)) return candidate;
  if (auto root = dev_root_above(*folder)) return *root / "skills";
  return candidate;
}

std::string_view skills_mode() {
  auto folder = exe_folder();
  if (folder && dev_root_above(*folder)) return "dev";
  return "build";
}

}  // namespace norvel::skills
