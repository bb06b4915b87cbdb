// Archives from downloads: a gzip stream goes to the tar.gz extractor, anything else to the zip
// extractors (runtimes, skills). Whatever the archive holds, extraction writes nothing outside the
// target, leaves no staging folder behind, creates no device, FIFO or socket and no set-id file,
// every link it creates leads to a place inside the target, and a refused archive leaves the
// target empty.
#include "extraction/limits.hpp"
#include "fuzz_check.hpp"
#include "runtime_manager/extract.hpp"
#include "skills/zip/skill_zip.hpp"

#include <filesystem>
#include <random>
#include <string>

using namespace norvel;
namespace fs = std::filesystem;

namespace {

// Small enough that a bomb costs the fuzzer little, large enough for every seed.
constexpr extraction::Limits kLimits{
    .max_entry_bytes = 1 << 20,
    .max_total_bytes = 4 << 20,
    .max_entries = 2000,
    .max_ratio = 200,
    .ratio_floor_bytes = 256 << 10,
    .max_text_bytes = 64 << 10,
};
// The skill extractor keeps the program's own limits; larger inputs would let one run write
// hundreds of MiB before the ratio is judged.
constexpr std::size_t kSkillInputMax = 16 << 10;

bool inside(fs::path const& path, fs::path const& folder) {
  auto const rel = path.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != "..";
}

void check_tree(fs::path const& root, fs::path const& target, bool placed) {
  // Only the target's own parent chain may exist beside what the extraction placed.
  for (auto const& entry : fs::directory_iterator(root))
    fuzz::check(entry.path() == target.parent_path(), "a file beside the target", entry.path().string());
  for (auto const& entry : fs::directory_iterator(target.parent_path()))
    fuzz::check(entry.path() == target, "a staging folder or file left beside the target", entry.path().string());
  if (!fs::exists(fs::symlink_status(target))) return;
  fuzz::check(fs::is_directory(fs::symlink_status(target)), "the target is not a folder");
  fs::path const real_target = fs::canonical(target);
  std::size_t count = 0;
  for (auto it = fs::recursive_directory_iterator(target); it != fs::recursive_directory_iterator(); ++it) {
    ++count;
    auto const status = it->symlink_status();
    auto const type = status.type();
    std::string const name = it->path().string();
    fuzz::check(type == fs::file_type::regular || type == fs::file_type::directory || type == fs::file_type::symlink,
                "a special file was created", name);
    fuzz::check((status.permissions() & (fs::perms::set_uid | fs::perms::set_gid)) == fs::perms::none,
                "a set-id file was created", name);
    if (type == fs::file_type::symlink) {
      auto const to = fs::read_symlink(it->path());
      fuzz::check(to.is_relative(), "a link leads to an absolute path", name + " -> " + to.string());
      auto const resolved = fs::weakly_canonical(it->path().parent_path() / to);
      fuzz::check(resolved == real_target || inside(resolved, real_target), "a link leads out of the target",
                  name + " -> " + to.string());
    }
  }
  if (!placed) fuzz::check(count == 0, "a refused archive left entries in the target");
}

struct Scratch {
  fs::path root;
  Scratch() {
    // One per process, so parallel fuzzing jobs keep apart.
    static std::string const name = "norvel-fuzz-archive-" + std::to_string(std::random_device()());
    root = fs::temp_directory_path() / name;
    fs::remove_all(root);
    fs::create_directories(root / "in");
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string const bytes(fuzz::as_text(data, size));
  Scratch scratch;
  fs::path const target = scratch.root / "in" / "target";
  if (bytes.starts_with("\x1f\x8b")) {
    auto r = runtimes::extract_tar_gz_archive(extraction::ArchiveInput(bytes), target, "", {}, kLimits);
    check_tree(scratch.root, target, bool(r));
    return 0;
  }
  auto r = runtimes::extract_zip_archive(extraction::ArchiveInput(bytes), target, "", {}, kLimits);
  check_tree(scratch.root, target, bool(r));
  fs::remove_all(target);

  if (size > kSkillInputMax) return 0;
  auto zip = zip::ZipArchive::open(bytes);
  if (!zip) return 0;
  (void)zip::zip_top_level_entries(*zip);
  (void)zip::find_skill_name_in_zip(*zip);
  fs::create_directories(target / "skill");
  auto skill = zip::extract_skill_zip(*zip, target, target / "skill");
  check_tree(scratch.root, target, true);
  return 0;
}
