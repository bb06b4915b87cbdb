/*
 * Unpacks a bundled Python archive and puts it in place of the installed one by a rename.
 * try_extract() drives it: it stops early when Python already works, looks for the package, lets
 * unpack_into() fill a temporary folder, and only then swaps that folder with the old installation
 * and probes again. Entry paths lose their leading folder and pass through plain_path() before
 * they are placed, and one refused entry fails the whole extraction. The work blocks, so
 * bootstrap_python() runs it on the blocking pool.
 */
#include "runtime_manager/preset_package.hpp"

#include "extraction/placement.hpp"
#include "extraction/tar_gz.hpp"
#include "common/utf8.hpp"
#include "runtime_manager/detail/archive_io.hpp"
#include "runtime_manager/detail/os.hpp"
#include "runtime_manager/layout.hpp"
#include "runtime_manager/python_probe.hpp"
#include "runtime_manager/settings.hpp"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace norvel::runtimes {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view leading_folder = "python";

// The entry path without a first component that is exactly "python"; nothing when that leaves
// nothing. Any other path is kept whole.
std::optional<std::string> strip_leading_folder(std::string_view path) {
  // "python/bin/python3" becomes "bin/python3", "python/" becomes nothing, and "python3/x" stays
  // whole because the first component must match exactly.
  auto slash = path.find('/');
  std::string_view first = path.substr(0, slash);
  if (first != leading_folder) return std::string(path);
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view rest = path.substr(slash + 1);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::optional<fs::path> locate_package() {
  if (auto runtimes = runtimes_dir()) {
    fs::path candidate = *runtimes / python_bundle_subdir / preset_package_file;
    std::error_code ec;
    if (fs::exists(candidate, ec)) {
      spdlog::info("[PythonBootstrap] 找到预置包(runtimes): {}", candidate.string());
      return candidate;
    }
  }
  auto exe = detail::current_exe_path();
  if (exe) {
    std::string const dev_folder = runtime_settings().dev_project_folder;
    if (auto candidate = dev_layout_package(*exe, dev_folder)) {
      spdlog::info("[PythonBootstrap] 找到预置包({} dev): {}", dev_folder, candidate->string());
      return candidate;
    }
  }
  spdlog::info("[PythonBootstrap] 未找到预置 Python 包");
  return std::nullopt;
}

Result<void> unpack_into(fs::path const& package, fs::path const& temporary) {
  // Opening the file and making sense of its bytes fail separately: the reader below already
  // reads the first block, so a package that is no gzip'd tar fails like a bad first entry.
  if (std::FILE* f = std::fopen(package.c_str(), "rb"); f == nullptr) {
    return fail("打开预置包失败 {}: {}", package.string(), os_error(errno).message);
  } else {
    std::fclose(f);
  }
  auto reader = extraction::TarGzReader::open_file(package);
  if (!reader) return fail("遍历 tar 条目失败: {}", reader.error().message);
  auto placement = extraction::Placement::open(temporary, extraction::default_limits, reader->compressed_bytes());
  if (!placement) return fail("创建临时解压目录失败 {}: {}", temporary.string(), placement.error().message);
  // Turns a refusal into the error text: a path leaving the folder has its own message, damage and
  // failed creation or writing carry the refusal's detail, and the other kinds use the general
  // wording.
  auto refused = [&](extraction::Refusal const& r, fs::path const& dest) {
    using K = extraction::Refusal::Kind;
    if (r.kind == K::outside) return fail("预置包含非法路径(穿越): {}", r.entry);
    if (r.kind == K::damaged || r.kind == K::create || r.kind == K::write)
      return fail("解压条目失败 {}: {}", dest.string(), r.detail);
    return fail("解压条目失败 {}: {}", dest.string(), extraction::refusal_text_zh(r));
  };

  archive_entry* entry = nullptr;
  while (true) {
    int const r = archive_read_next_header(reader->get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // libarchive's warnings leave the entry usable, so only codes below ARCHIVE_WARN, failed and
    // fatal, end the run.
    if (r < ARCHIVE_WARN) return fail("遍历 tar 条目失败: {}", detail::archive_error(reader->get()));
    auto path = detail::entry_path_text(entry);
    if (!path) return fail("解析 tar 条目路径失败: {}", "the entry has no path");
    // Counted before stripping, so the bare "python" folder, skipped just below, counts as well.
    if (auto counted = placement->count_entry(*path); !counted) return refused(counted.error(), temporary);
    auto rel = strip_leading_folder(*path);
    if (!rel) continue;
    auto const plain = extraction::plain_path(*rel);
    if (!plain) return fail("预置包含非法路径(穿越): {}", *rel);
    fs::path const dest = temporary / *plain;
    auto const type = archive_entry_filetype(entry);
    extraction::Placed<> placed;
    // Tested before the file type, as a hard link can also carry the type of a regular file. Its
    // target is a path inside the archive, so it loses the leading folder too:
    // "python/bin/python3.11" must become "bin/python3.11" to be found under the temporary folder.
    if (char const* hard = archive_entry_hardlink(entry)) {
      auto source_rel = strip_leading_folder(common::lossy_utf8(hard));
      auto source = source_rel ? extraction::plain_path(*source_rel) : std::nullopt;
      if (!source) return fail("预置包含非法路径(穿越): {}", *rel);
      placed = placement->hardlink(*rel, *plain, *source);
    } else if (type == AE_IFDIR) {
      placed = placement->folder(*rel, *plain);
    } else if (type == AE_IFREG) {
      placed = placement->file(*rel, *plain, archive_entry_perm(entry), reader->get(), entry);
    } else if (type == AE_IFLNK) {
      // A symbolic link's target is read from the link's own place, not from the archive root, so
      // it is handed over unstripped.
      char const* link = archive_entry_symlink(entry);
      placed = placement->symlink(*rel, *plain, link != nullptr ? link : "");
    } else {
      placed = extraction::Refusal{extraction::Refusal::Kind::special, *rel, {}, std::nullopt};
    }
    if (!placed) return refused(placed.error(), dest);
  }
  // Reaching the last entry is not yet success: both closing steps can still fail, and the caller
  // then removes the tree.
  if (auto trailer = reader->finish(); !trailer) return fail("遍历 tar 条目失败: {}", trailer.error().message);
  if (auto links = placement->finish(); !links) return refused(links.error(), temporary);
  return ok();
}

}  // namespace

std::optional<fs::path> dev_layout_package(fs::path const& exe, std::string_view dev_project_folder) {
  fs::path folder = exe.parent_path();
  for (int i = 0; i < 6 && !folder.empty(); ++i) {
    if (!dev_project_folder.empty() && folder.filename() == dev_project_folder) {
      fs::path candidate = folder / "runtimes" / python_bundle_subdir / preset_package_file;
      std::error_code ec;
      if (fs::exists(candidate, ec)) return candidate;
      // The nearest match decides: without a package there, no higher folder of the same name is
      // tried.
      return std::nullopt;
    }
    fs::path parent = folder.parent_path();
    if (parent == folder) break;
    folder = std::move(parent);
  }
  return std::nullopt;
}

std::string rename_extracted_dir(fs::path const& temporary, fs::path const& install, std::string_view system_error) {
  return fmt::format("解压完成后 rename {} -> {} 失败: {}", temporary.string(), install.string(), system_error);
}

Result<PresetOutcome> try_extract() {
  if (probe_system_python()) {
    spdlog::info("[PythonBootstrap] try_extract: python 已就绪，跳过预置解压");
    return PresetOutcome::ready;
  }
  auto package = locate_package();
  if (!package) return PresetOutcome::no_package;

  auto runtimes = runtimes_dir();
  if (!runtimes) return runtimes.error();
  fs::path const install = *runtimes / uv_python_subdir / preset_install_folder;
  std::string const install_name = install.filename().string();
  // A sibling of the install folder, so the final rename stays within one directory.
  fs::path const temporary = install.parent_path() / (install_name.empty() ? std::string("python.tmp") : install_name + ".tmp");
  spdlog::info("[PythonBootstrap] 开始解压预置包 {} -> {}", package->string(), install.string());

  std::error_code ec;
  // Clears what an interrupted run left, lest its files mix with the new ones. A failure here is
  // ignored; only creating the folder decides.
  fs::remove_all(temporary, ec);
  ec.clear();
  fs::create_directories(temporary, ec);
  if (ec) return fail("创建临时解压目录失败 {}: {}", temporary.string(), os_error(ec).message);
  if (auto unpacked = unpack_into(*package, temporary); !unpacked) {
    // Nothing of a failed extraction stays, and an earlier installation is kept.
    fs::remove_all(temporary, ec);
    return unpacked.error();
  }

  // The old installation goes only after the new one is fully unpacked, and it must go, since a
  // rename onto a folder with content fails.
  fs::remove_all(install, ec);
  ec.clear();
  fs::rename(temporary, install, ec);
  if (ec) return fail(rename_extracted_dir(temporary, install, os_error(ec).message));
  fs::path const interpreter = python_executable_in(install);
  bool const present = fs::exists(interpreter, ec);
  // A missing interpreter is an error, while one that is there but fails the probe gives
  // no_package; bootstrap_python() goes on to uv in both cases.
  if (!present) return fail("预置包解压后未找到 python 可执行文件: {}", interpreter.string());
  bool const ready = probe_system_python();
  spdlog::info("[PythonBootstrap] 预置包解压完成, python.exe 存在={}, is_ready={}", present, ready);
  return ready ? PresetOutcome::ready : PresetOutcome::no_package;
}

}  // namespace norvel::runtimes
