// Hostile and broken archives against every extractor the program has: what each refuses, and
// that after any call nothing under the target leads outside, no special file exists, and a
// failed call leaves the target's folder as it was.
#include "runtime_manager/extract.hpp"
#include "skills/zip/mcp_zip.hpp"
#include "skills/zip/skill_zip.hpp"
#include "updater/package_install.hpp"

#include "sim/downloads/archive_builder.hpp"
#include "support/temp_folder.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <fstream>
#include <functional>
#include <map>

namespace norvel {
namespace {

namespace fs = std::filesystem;
using test::ArchiveItem;
using test::file_item;
using test::folder_item;
using test::hardlink_item;
using test::special_item;
using test::symlink_item;

constexpr char kProgram[] = "norvel-desktop";

void write(fs::path const& file, std::string const& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

// Success is "", a failure its text.
using Run = std::function<std::string(std::string const& bytes, fs::path const& target)>;

std::string drop_progress(std::function<Result<void>(runtimes::PercentSender const&)> extraction) {
  boost::asio::io_context io;
  auto queue = runtimes::PercentQueue::make(io.get_executor(), 64);
  auto result = extraction(queue.first);
  return result ? std::string() : result.error().message;
}

struct Extractor {
  std::string name;
  bool zip;
  Run run;
};

std::vector<Extractor> extractors() {
  return {
      {"skill", true,
       [](std::string const& bytes, fs::path const& target) {
         auto archive = zip::ZipArchive::open(bytes);
         if (!archive) return archive.error().message;
         auto done = zip::extract_skill_zip(*archive, target);
         return done ? std::string() : done.error().message();
       }},
      {"mcp", true,
       [](std::string const& bytes, fs::path const& target) {
         auto done = zip::extract_zip_to_dir(bytes, target);
         return done ? std::string() : done.error().message;
       }},
      {"runtime zip", true,
       [](std::string const& bytes, fs::path const& target) {
         return drop_progress([&](auto const& tx) { return runtimes::extract_zip_archive(bytes, target, "", tx); });
       }},
      {"runtime tar", false,
       [](std::string const& bytes, fs::path const& target) {
         return drop_progress([&](auto const& tx) { return runtimes::extract_tar_gz_archive(bytes, target, "", tx); });
       }},
      {"update", false,
       [](std::string const& bytes, fs::path const& target) {
         // Records of its own, not in the private state of whoever runs the tests, and not beside
         // the target, where the cases look for anything left behind.
         static test::TempFolder records;
         static int installs = 0;
         auto done = updater::install_package(bytes, {target, kProgram, records.path() / std::to_string(++installs)});
         return done ? std::string() : done.error().message;
       }},
  };
}

// Every node below `root` (links not followed): its kind and content or target.
std::map<std::string, std::string> snapshot(fs::path const& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string const rel = it->path().lexically_relative(root).string();
    auto const status = it->symlink_status();
    if (fs::is_symlink(status)) {
      out[rel] = "link " + fs::read_symlink(it->path()).string();
    } else if (fs::is_regular_file(status)) {
      std::ifstream in(it->path(), std::ios::binary);
      out[rel] = "file " + std::string(std::istreambuf_iterator<char>(in), {});
    } else if (fs::is_directory(status)) {
      out[rel] = "folder";
    } else {
      out[rel] = "special";
    }
  }
  return out;
}

// Nothing below `target` is a special file, and no link resolves outside it.
void expect_contained(fs::path const& target, std::string const& label) {
  if (!fs::exists(target)) return;
  fs::path const root = fs::canonical(target);
  for (auto it = fs::recursive_directory_iterator(target); it != fs::recursive_directory_iterator(); ++it) {
    auto const status = it->symlink_status();
    EXPECT_TRUE(fs::is_regular_file(status) || fs::is_directory(status) || fs::is_symlink(status))
        << label << ": special file " << it->path();
    if (!fs::is_symlink(status)) continue;
    std::error_code ec;
    fs::path const resolved = fs::weakly_canonical(it->path(), ec);
    auto const rel = resolved.lexically_relative(root);
    EXPECT_TRUE(!ec && !rel.empty() && *rel.begin() != "..") << label << ": " << it->path() << " leads to " << resolved;
  }
}

// Flips one byte of every copy of the first entry's CRC (local header, data descriptor, central
// directory).
void break_zip_crc(std::string& zip) {
  auto flip = [&](std::string_view signature, std::size_t offset) {
    for (auto at = zip.find(signature); at != std::string::npos; at = zip.find(signature, at + 4))
      zip[at + offset] = static_cast<char>(zip[at + offset] ^ 0x5a);
  };
  flip("PK\x03\x04", 14);
  flip("PK\x07\x08", 4);
  flip("PK\x01\x02", 16);
}

// Declares 4 GiB - 16 as every entry's size, in every place the size is written.
void lie_about_zip_size(std::string& zip) {
  auto put = [&](std::string_view signature, std::size_t offset) {
    for (auto at = zip.find(signature); at != std::string::npos; at = zip.find(signature, at + 4))
      for (int i = 0; i < 4; ++i) zip[at + offset + i] = static_cast<char>(i == 0 ? 0xf0 : 0xff);
  };
  put("PK\x03\x04", 22);
  put("PK\x07\x08", 12);
  put("PK\x01\x02", 24);
}

void break_gzip_trailer(std::string& tar_gz) { tar_gz[tar_gz.size() - 8] = static_cast<char>(tar_gz[tar_gz.size() - 8] ^ 0x5a); }

struct Case {
  std::string label;
  std::vector<ArchiveItem> items;
  // What the failure names: the entry, or the reader's text for damaged data. Empty: success.
  std::string named;
  std::function<void(std::string&)> damage = {};
  enum class Formats { both, zip, tar } formats = Formats::both;
};

std::vector<Case> cases() {
  using F = Case::Formats;
  using K = ArchiveItem::Kind;
  return {
      {"link to /etc", {symlink_item("demo/etc", "/etc")}, "demo/etc", {}, F::tar},
      {"link up and out", {symlink_item("demo/link", "../../../../tmp"), file_item("demo/link/evil-via-link.txt", "x")},
       "demo/link", {}, F::tar},
      {"link retargeted by a second entry", {folder_item("b/"), symlink_item("retarget", "b"), symlink_item("retarget", "b/b/../../canary-dir")},
       "retarget", {}, F::tar},
      {"write through a link inside", {folder_item("sub/"), symlink_item("via", "sub"), file_item("via/f", "x")}, "via/f", {}, F::tar},
      // Inside while "d" is missing; "d" then becomes a link to the top, and "l" would climb out.
      {"link whose way changes later", {symlink_item("climber", "d/e/../.."), symlink_item("d", ".")}, "climber", {}, F::tar},
      {"hard link to nothing placed", {hardlink_item("second-name", "elsewhere/secret")}, "second-name", {}, F::tar},
      {"character device", {special_item("demo/null", K::char_device)}, "demo/null", {}, F::tar},
      {"FIFO", {special_item("demo/pipe", K::fifo)}, "demo/pipe", {}, F::tar},
      {"file named .", {file_item(".", "x")}, "\".\""},
      {"duplicate file", {file_item("dup.txt", "first"), file_item("dup.txt", "second")}, "dup.txt"},
      {"bad CRC", {file_item("demo/a.txt", std::string(2000, 'a'))}, "CRC", break_zip_crc, F::zip},
      {"lying size", {file_item("demo/a.txt", std::string(2000, 'a'))}, "size", lie_about_zip_size, F::zip},
      {"bad gzip trailer", {file_item("demo/a.txt", std::string(2000, 'a'))}, "gzip: incorrect data check",
       break_gzip_trailer, F::tar},
      // A zip entry that is not a folder is a file; a link's holds its target's text.
      {"zip link is a plain file", {symlink_item("demo/etc", "/etc")}, "", {}, F::zip},
      {"links that stay inside", {file_item("lib/x.so", "x"), symlink_item("lib/y.so", "x.so"), symlink_item("bin/up", "../lib"),
                                  hardlink_item("lib/z.so", "lib/x.so")},
       "", {}, F::tar},
  };
}

TEST(Extractors, EveryRuleHoldsForEveryExtractor) {
  for (auto const& extractor : extractors()) {
    for (auto const& c : cases()) {
      if ((c.formats == Case::Formats::zip && !extractor.zip) || (c.formats == Case::Formats::tar && extractor.zip))
        continue;
      std::string const label = extractor.name + " / " + c.label;
      SCOPED_TRACE(label);
      test::TempFolder tmp;
      fs::path const target = tmp.path() / "target";
      fs::create_directories(target);
      write(target / "old.txt", "as it was");
      write(target / kProgram, "old program");
      fs::create_directories(tmp.path() / "elsewhere");
      write(tmp.path() / "elsewhere" / "secret", "s");
      auto items = c.items;
      if (!extractor.zip) items.insert(items.begin(), file_item(kProgram, "new program", 0755));
      std::string bytes = extractor.zip ? test::make_zip(items) : test::make_tar_gz(items);
      if (c.damage) c.damage(bytes);
      auto const before = snapshot(tmp.path());

      std::string const error = extractor.run(bytes, target);
      expect_contained(tmp.path(), label);
      if (c.named.empty()) {
        EXPECT_EQ(error, "");
        continue;
      }
      EXPECT_NE(error.find(c.named), std::string::npos) << error;
      EXPECT_EQ(snapshot(tmp.path()), before) << error;
    }
  }
}

// One entry of `size` zero bytes (after the program, for the updater), written a block at a time so
// that building it costs no memory of its size.
std::string bomb(bool zip, std::uint64_t size) {
  std::string out;
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open2(
      a, &out, nullptr,
      [](archive*, void* self, void const* data, size_t n) -> la_ssize_t {
        static_cast<std::string*>(self)->append(static_cast<char const*>(data), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr, nullptr);
  auto add = [&](char const* name, std::uint64_t bytes, char fill) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name);
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0755);
    archive_entry_set_size(e, static_cast<la_int64_t>(bytes));
    archive_write_header(a, e);
    std::string const block(1 << 20, fill);
    for (std::uint64_t left = bytes; left > 0;) {
      auto const n = std::min<std::uint64_t>(left, block.size());
      archive_write_data(a, block.data(), n);
      left -= n;
    }
    archive_entry_free(e);
  };
  add(kProgram, 1, 'x');
  add("zeros.bin", size, '\0');
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

long peak_resident_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(Extractors, ABombIsRefusedByItsRatioWhileItStreams) {
  std::uint64_t const expanded = 256ull << 20;
  std::string const zip = bomb(true, expanded);
  std::string const tar_gz = bomb(false, expanded);
  ASSERT_LT(zip.size(), expanded / 400);
  ASSERT_LT(tar_gz.size(), expanded / 400);
  for (auto const& extractor : extractors()) {
    SCOPED_TRACE(extractor.name);
    test::TempFolder tmp;
    fs::path const target = tmp.path() / "target";
    fs::create_directories(target);
    long const before = peak_resident_kib();
    std::string const error = extractor.run(extractor.zip ? zip : tar_gz, target);
    long const grown_mib = (peak_resident_kib() - before) / 1024;
    EXPECT_TRUE(error.find("compression ratio limit of 200:1") != std::string::npos ||
                error.find("压缩比上限 200:1") != std::string::npos)
        << error;
    // The ratio is judged past 64 MiB written; an extraction holding the entry in memory would
    // grow by at least that much.
    EXPECT_LT(grown_mib, 40);
    EXPECT_TRUE(fs::is_empty(target));
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
  }
}

}  // namespace
}  // namespace norvel
