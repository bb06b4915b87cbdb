// The shared pieces on their own: placing beneath a folder without following links, the archive
// limits while data streams, checked gzip streams, and staging folders put in place.
#include "extraction/placement.hpp"
#include "extraction/staging.hpp"
#include "extraction/tar_gz.hpp"
#include "platform/placement_folder.hpp"
#include "runtime_manager/extract.hpp"

#include "sim/downloads/archive_builder.hpp"
#include "support/temp_folder.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>

namespace norvel::extraction {
namespace {

namespace fs = std::filesystem;
using test::file_item;

// Runs the placement code against real temporary folders and archives built in memory, and checks
// both the error it returns and what is left on disk. The first tests plant files and links with
// write(), then drive PlacementFolder, merge_folder_into and Staging over them. write_with()
// underlies gzip_of() and tar_of(), whose plain byte strings can be cut, split or damaged before
// TarGzReader reads them. The last test sends zip and tar.gz archives of the same items through
// unpack_with(), so both formats must report a limit in the same words.
std::string read(fs::path const& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(fs::path const& file, std::string const& content) {
  // An ofstream creates the file but not the folders above it, and it would fail silently without
  // them.
  fs::create_directories(file.parent_path());
  // The temporary stream closes at the end of this statement, so the content is on disk before the
  // caller goes on. An existing file is truncated.
  std::ofstream(file, std::ios::binary) << content;
}

TEST(PlacementFolder, NeverWritesThroughALink) {
  test::TempFolder tmp;
  fs::path const root = tmp.path() / "root";
  fs::create_directories(root / "real");
  fs::create_directories(tmp.path() / "outside");
  fs::create_directory_symlink(tmp.path() / "outside", root / "out");
  fs::create_directory_symlink(root / "real", root / "in");
  auto folder = platform::PlacementFolder::open(root);
  ASSERT_TRUE(folder);

  // A link on the way fails, whether it leads out or stays inside.
  for (char const* rel : {"out/f", "in/f", "out/deeper/f"}) {
    auto file = folder->create_file(rel, 0644);
    // Has to be an ASSERT: the next line reads error(), which exists only when the call failed.
    ASSERT_FALSE(file) << rel;
    // "out/deeper/f" gives ELOOP although outside/deeper does not exist, so the link is refused
    // before anything behind it is looked up.
    EXPECT_EQ(file.error().code, ELOOP) << rel;
  }
  EXPECT_EQ(folder->make_folders("out/sub").error().code, ELOOP);
  EXPECT_EQ(folder->make_symlink("out/l", "x").error().code, ELOOP);
  // The error alone would not show that nothing was created first; both link targets must also
  // still be empty.
  EXPECT_TRUE(fs::is_empty(tmp.path() / "outside"));
  EXPECT_TRUE(fs::is_empty(root / "real"));

  // A folder looked up once and then swapped for a link is not followed either.
  ASSERT_TRUE(folder->make_folders("swap"));
  // Creating a file makes the folder object walk through "swap" while it is still a real folder,
  // so anything it remembers about that folder is stale after the swap below.
  ASSERT_TRUE(folder->create_file("swap/first", 0644));
  fs::remove_all(root / "swap");
  fs::create_directory_symlink(tmp.path() / "outside", root / "swap");
  EXPECT_FALSE(folder->create_file("swap/second", 0644));
  EXPECT_TRUE(fs::is_empty(tmp.path() / "outside"));

  // "a/../b" would stay beneath the root if it were normalised, yet it is refused: paths must
  // already be relative, with no empty, "." or ".." parts.
  for (char const* bad : {"", ".", "a/../b", "/abs", "a//b"}) EXPECT_EQ(folder->make_folders(bad).error().code, EINVAL) << bad;
  EXPECT_EQ(folder->kind_of("out"), platform::NodeKind::link);
  // The answer is about the first link on the way, not about x, which does not exist behind it. A
  // missing parent, as in "missing/x" below, is none rather than an error.
  EXPECT_EQ(folder->kind_of("out/x"), platform::NodeKind::link);
  EXPECT_EQ(folder->kind_of("real"), platform::NodeKind::folder);
  EXPECT_EQ(folder->kind_of("missing/x"), platform::NodeKind::none);
}

TEST(PlacementFolder, MergeTakesFoldersAndReplacesFilesWithoutFollowingLinks) {
  test::TempFolder tmp;
  fs::path const from = tmp.path() / "from";
  fs::path const into = tmp.path() / "into";
  write(from / "a" / "new.txt", "new");
  write(from / "same.txt", "replaced");
  write(into / "a" / "kept.txt", "kept");
  write(into / "same.txt", "old");
  // "a" exists on both sides and is merged, so kept.txt survives beside new.txt, while same.txt
  // exists on both sides and takes the content of `from`.
  ASSERT_TRUE(platform::merge_folder_into(from, into));
  EXPECT_EQ(read(into / "a" / "new.txt"), "new");
  EXPECT_EQ(read(into / "a" / "kept.txt"), "kept");
  EXPECT_EQ(read(into / "same.txt"), "replaced");
  EXPECT_FALSE(fs::exists(from));

  // A folder meeting a link in the target is refused, not merged through it.
  write(from / "out" / "f", "x");
  fs::create_directories(tmp.path() / "outside");
  fs::create_directory_symlink(tmp.path() / "outside", into / "out");
  auto merged = platform::merge_folder_into(from, into);
  ASSERT_FALSE(merged);
  // The code is ENOTDIR, not the ELOOP that PlacementFolder gives: here the link stands where a
  // folder is needed.
  EXPECT_EQ(merged.error().code, ENOTDIR);
  EXPECT_TRUE(fs::is_empty(tmp.path() / "outside"));
}

TEST(Staging, AFailedExtractionLeavesNothingAndAReplacementKeepsTheOldUntilItIsComplete) {
  test::TempFolder tmp;
  fs::path const target = tmp.path() / "skill";
  write(target / "SKILL.md", "old");
  {
    auto staging = Staging::beside(target);
    ASSERT_TRUE(staging);
    // A sibling of the target normally shares its file system, which lets the finished folder be
    // moved into place by a rename instead of a copy.
    EXPECT_EQ(staging->path().parent_path(), tmp.path());
    write(staging->path() / "half-written", "x");
  }
  // The directory iterator also lists dot names, so a count of 1 means only the target is left
  // once the staging object has gone out of scope.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
  EXPECT_EQ(read(target / "SKILL.md"), "old");

  auto staging = Staging::beside(target);
  ASSERT_TRUE(staging);
  write(staging->path() / "SKILL.md", "new");
  ASSERT_TRUE(staging->replace(target));
  EXPECT_EQ(read(target / "SKILL.md"), "new");
  // `staging` is still alive here, so replace() itself must have cleared away both the staging
  // name and the old folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST(Staging, TheFirstStagingOfATargetRemovesOnlyWhatAnEarlierRunLeftOfItsOwn) {
  test::TempFolder tmp;
  fs::path const target = tmp.path() / "node";
  auto plant = [&](std::string const& name) {
    fs::path const dir = tmp.path() / name;
    write(dir / "part" / "archive", "half");
    // Sets the mode to exactly 0700 whatever the umask, so the planted folders differ only in
    // their names.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  };
  plant(".node.partial-1234abcd");
  // Not that form: upper case, seven or nine digits, another target, another role.
  for (std::string const name : {".node.partial-1234ABCD", ".node.partial-1234abc", ".node.partial-1234abcde",
                                 ".nodejs.partial-1234abcd", ".node.previous-1234abcd"})
    plant(name);

  auto first = Staging::beside(target);
  ASSERT_TRUE(first);
  EXPECT_FALSE(fs::exists(tmp.path() / ".node.partial-1234abcd"));
  // Six is the five planted folders that do not match plus the new staging folder; the target
  // itself is never created.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 6);

  // A staging folder of this run is never a leftover for the next staging of the same target.
  auto second = Staging::beside(target);
  ASSERT_TRUE(second);
  // `first` is still in use at this point, so a second clean-up that went by the name alone would
  // delete a running extraction's files.
  EXPECT_TRUE(fs::is_directory(first->path()));
  EXPECT_NE(first->path(), second->path());
}

// Builds an archive in memory in the order libarchive needs: setup chooses format and filters
// before the open, body adds entries after it. The buffer is a fixed 1 MiB and no return code is
// checked, so callers must keep their output well below that.
std::string write_with(std::function<void(archive*)> setup, std::function<void(archive*)> body) {
  std::string buffer(1 << 20, '\0');
  size_t used = 0;
  archive* a = archive_write_new();
  setup(a);
  // A last block of 1 byte means no padding, so a gzip result ends exactly with its trailer. The
  // offsets counted from the end in the TarGz test rely on that.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  body(a);
  // Closing still writes the end of the archive and the gzip trailer, so `used` is final only
  // after this call.
  archive_write_close(a);
  archive_write_free(a);
  return buffer.substr(0, used);
}

// A gzip member of `bytes`, as the gzip tool writes one.
std::string gzip_of(std::string const& bytes) {
  // The raw format stores the entry's data without any header, so the member unpacks to exactly
  // `bytes`. It takes a single entry, which must be a regular file.
  return write_with(
      [](archive* a) {
        archive_write_add_filter_gzip(a);
        archive_write_set_format_raw(a);
      },
      [&](archive* a) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_filetype(e, AE_IFREG);
        archive_write_header(a, e);
        archive_write_data(a, bytes.data(), bytes.size());
        archive_entry_free(e);
      });
}

// A tar holding one file, not compressed.
std::string tar_of(std::string const& name, std::string const& content) {
  return write_with([](archive* a) { archive_write_set_format_pax_restricted(a); },
                    [&](archive* a) {
                      archive_entry* e = archive_entry_new();
                      archive_entry_set_pathname(e, name.c_str());
                      archive_entry_set_filetype(e, AE_IFREG);
                      archive_entry_set_perm(e, 0644);
                      // The size goes into the tar header, so it must be set before the header is
                      // written; data beyond it would not be stored.
                      archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
                      archive_write_header(a, e);
                      archive_write_data(a, content.data(), content.size());
                      archive_entry_free(e);
                    });
}

TEST(TarGz, MembersFollowOneAnotherAndEveryFaultIsTheReadersError) {
  std::string const content(5000, 'a');
  std::string const tar = tar_of("a.txt", content);
  std::string const tar_gz = gzip_of(tar);
  // Flips the lowest bit of one byte in a copy, counted from the end with 1 as the last. A gzip
  // member ends with a 4-byte CRC and then a 4-byte length, so 8 hits the first CRC byte and 1 the
  // last length byte.
  auto flipped = [&](std::size_t from_end) {
    std::string b = tar_gz;
    b[b.size() - from_end] = static_cast<char>(b[b.size() - from_end] ^ 1);
    return b;
  };
  // Cutting 4 bytes removes the length field, which gives the unexpected end. Splitting the tar at
  // 700 lands 188 bytes into the content, past the 512-byte header, so one file's data has to
  // continue across two members.
  struct Case {
    std::string label;
    std::string bytes;
    std::string error;  // "" reads to the end
  } const cases[] = {
      {"one member", tar_gz, ""},
      {"two members", gzip_of(tar.substr(0, 700)) + gzip_of(tar.substr(700)), ""},
      {"cut short", tar_gz.substr(0, tar_gz.size() - 4), "gzip: unexpected end of data"},
      {"data check", flipped(8), "gzip: incorrect data check"},
      {"length check", flipped(1), "gzip: incorrect length check"},
      {"not gzip", "plain text", "gzip: incorrect header check"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.label);
    auto reader = TarGzReader::open_memory(c.bytes);
    std::string error;
    std::string read_back;
    if (!reader) {
      error = reader.error().message;
    } else {
      archive_entry* entry = nullptr;
      // Any status but ARCHIVE_OK ends the loop, the normal end as well as a fault; the error
      // string read afterwards tells them apart.
      while (archive_read_next_header(reader->get(), &entry) == ARCHIVE_OK) {
        char block[4096];
        la_ssize_t n = 0;
        while ((n = archive_read_data(reader->get(), block, sizeof block)) > 0) read_back.append(block, static_cast<size_t>(n));
      }
      char const* text = archive_error_string(reader->get());
      if (text != nullptr) error = text;
      // finish() runs in every case, but its error counts only when reading left none, so the
      // first fault is the one compared.
      if (auto finished = reader->finish(); error.empty() && !finished) error = finished.error().message;
    }
    EXPECT_EQ(error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(read_back, content);
    }
  }
}

std::string unpack_with(Limits const& limits, std::string const& bytes, fs::path const& target, bool zip) {
  // The context only supplies an executor and is never run, and nothing takes percentages from the
  // queue, so the extraction must complete without a listener. Keeping the whole pair holds the
  // receiving end open until it returns.
  boost::asio::io_context io;
  auto queue = runtimes::PercentQueue::make(io.get_executor(), 64);
  auto done = zip ? runtimes::extract_zip_archive(bytes, target, "", queue.first, limits)
                  : runtimes::extract_tar_gz_archive(bytes, target, "", queue.first, limits);
  return done ? std::string() : done.error().message;
}

TEST(Limits, EachLimitStopsTheExtractionWhileItStreamsAndNamesItself) {
  Limits const roomy = default_limits;
  // Changes a copy of the defaults, so each case tightens only the limits it is about.
  auto with = [&](auto change) {
    Limits l = roomy;
    change(l);
    return l;
  };
  // With 300,000 bytes per file, "a" fits under the total of 500,000 and "b" would bring it to
  // 600,000, so the refusal names "b". The same size exceeds the 1000 bytes per entry and lies
  // above the ratio floor of 100,000.
  std::string const big(300'000, 'z');
  struct Case {
    std::string label;
    Limits limits;
    std::vector<test::ArchiveItem> items;
    std::string error;  // "" for success
  } const cases[] = {
      {"entries", with([](Limits& l) { l.max_entries = 3; }),
       {file_item("1", "x"), file_item("2", "x"), file_item("3", "x"), file_item("4", "x")},
       "Refusing archive entry 4: the archive exceeds the limit of 3 entries"},
      {"entries at the limit", with([](Limits& l) { l.max_entries = 3; }),
       {file_item("1", "x"), file_item("2", "x"), file_item("3", "x")}, ""},
      {"one entry", with([](Limits& l) { l.max_entry_bytes = 1000; }), {file_item("small", "x"), file_item("big", big)},
       "Refusing archive entry big: the archive exceeds the size limit of 1000 bytes per entry"},
      {"all entries", with([](Limits& l) { l.max_total_bytes = 500'000; }),
       {file_item("a", big), file_item("b", big)},
       "Refusing archive entry b: the archive exceeds the total size limit of 500000 bytes"},
      {"ratio", with([](Limits& l) { l.ratio_floor_bytes = 100'000; l.max_ratio = 50; }), {file_item("zeros", big)},
       "Refusing archive entry zeros: the archive exceeds the compression ratio limit of 50:1"},
  };
  for (bool const zip : {true, false}) {
    for (auto const& c : cases) {
      SCOPED_TRACE(c.label + (zip ? " (zip)" : " (tar.gz)"));
      test::TempFolder tmp;
      // Made before the extraction, so that "rt" is the one entry counted after a refusal and any
      // staging folder left beside it would make two.
      fs::create_directories(tmp.path() / "rt");
      std::string const bytes = zip ? test::make_zip(c.items) : test::make_tar_gz(c.items);
      std::string const error = unpack_with(c.limits, bytes, tmp.path() / "rt", zip);
      EXPECT_EQ(error, c.error);
      if (!c.error.empty()) {
        EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
      }
    }
  }
}

}  // namespace
}  // namespace norvel::extraction
