// Unpacking runtime archives: prefix removal, progress, formats, and entries that try to escape.
#include "runtime_manager/extract.hpp"

#include "sim/downloads/archive_builder.hpp"
#include "unit/runtimes/runtimes_sandbox.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace norvel::runtimes {
namespace {

namespace fs = std::filesystem;
using norvel::test::ArchiveItem;
using norvel::test::file_item;
using norvel::test::folder_item;
using norvel::test::hardlink_item;
using norvel::test::make_tar_gz;
using norvel::test::make_zip;
using norvel::test::RuntimesSandbox;
using norvel::test::symlink_item;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds small archives in memory, unpacks them into sandbox folders and checks the files, the
// progress values and the error text that come out. Tests go through unpack(), which hands the
// extraction to run(); that calls it to the end on the test's own thread and only then starts the
// io_context to read the queued percentages. Both halves come back together, so a test can look at
// progress even when the extraction failed. The last test skips this path and calls
// relative_entry_path directly.
struct Outcome {
  Result<void> result;
  std::vector<uint32_t> percents;
};

// Stops at the first empty value from receive(). Both arguments are references, so they have to
// outlive the coroutine; run() holds them on its stack until io.run() has returned.
boost::asio::awaitable<void> drain(PercentQueue::Receiver& rx, std::vector<uint32_t>& out) {
  while (auto p = co_await rx.receive()) out.push_back(*p);
}

// Runs an extraction on this thread, then collects what it sent.
Outcome run(std::function<Result<void>(PercentSender)> extraction) {
  boost::asio::io_context io;
  // Nobody reads while the extraction runs, so what it sends has to wait in the queue. The longest
  // list expected here is 23 values, against the 64 passed.
  auto queue = PercentQueue::make(io.get_executor(), 64);
  // The sender is moved in, so run() keeps no live sender of its own that could hold the queue
  // open while drain() waits for the end.
  Outcome out{extraction(std::move(queue.first)), {}};
  boost::asio::co_spawn(io, drain(queue.second, out.percents), boost::asio::detached);
  io.run();
  return out;
}

Outcome unpack(fs::path const& target, std::string url, std::string archive, std::string prefix = "") {
  // Capturing by reference is enough because run() calls the lambda before it returns. The sender
  // comes in as an argument, since std::function needs a callable that can be copied.
  return run([&](PercentSender tx) { return extract_archive_task(target, url, archive, prefix, std::move(tx)); });
}

// Makes only file entries, named f0, f1 and so on, with no folders, so the number of archive
// entries is exactly n.
std::vector<ArchiveItem> files(int n) {
  std::vector<ArchiveItem> items;
  for (int i = 0; i < n; ++i) items.push_back(file_item("f" + std::to_string(i), "x"));
  return items;
}

TEST(Extraction, ZipPrefixFolderIsDroppedAndOtherEntriesKeepTheirPaths) {
  RuntimesSandbox box;
  fs::path const target = box.root() / "nodejs";
  // Left over from an earlier install: unpacking has to replace the content of a file that is
  // already there.
  RuntimesSandbox::write(target / "node", "old content");
  // The entry spelled with backslashes has to match the prefix written with a slash and end up as
  // bin/tool. LICENSE lies outside the prefix folder and is kept under its own name, not dropped.
  auto zip = make_zip({folder_item("node-v20.18.0-win-x64/"), file_item("node-v20.18.0-win-x64/node", "new"),
                       folder_item("node-v20.18.0-win-x64/node_modules/"),
                       file_item("node-v20.18.0-win-x64/node_modules/npm/cli.js", "js"),
                       file_item("node-v20.18.0-win-x64\\bin\\tool", "tool"), file_item("LICENSE", "text")});

  auto out = unpack(target, "https://h/node.zip", zip, "node-v20.18.0-win-x64/");
  ASSERT_TRUE(out.result) << out.result.error().message;
  EXPECT_EQ(RuntimesSandbox::read(target / "node"), "new");
  EXPECT_EQ(RuntimesSandbox::read(target / "node_modules" / "npm" / "cli.js"), "js");
  EXPECT_EQ(RuntimesSandbox::read(target / "bin" / "tool"), "tool");
  EXPECT_EQ(RuntimesSandbox::read(target / "LICENSE"), "text");
  EXPECT_FALSE(fs::exists(target / "node-v20.18.0-win-x64"));
  // Six entries, one skipped: the count never reaches six, so the last value is 5 × 100 / 6.
  EXPECT_THAT(out.percents, ElementsAre(16, 33, 50, 66, 83));
}

TEST(Extraction, ProgressComesAboutTwentyTimesAndStopsAt99) {
  RuntimesSandbox box;
  auto ten = unpack(box.root() / "ten", "https://h/a.zip", make_zip(files(10)));
  // With ten entries every one reports: 1 × 100 / 10 is 10, and so on. The tenth would give 100
  // but is held at 99.
  EXPECT_THAT(ten.percents, ElementsAre(10, 20, 30, 40, 50, 60, 70, 80, 90, 99));

  auto many = unpack(box.root() / "many", "https://h/a.tar.gz", make_tar_gz(files(45)));
  ASSERT_TRUE(many.result) << many.result.error().message;
  ASSERT_EQ(many.percents.size(), 23u);  // after entries 2, 4, ... 44, and 45
  // Whole-number division: 2 × 100 / 45 is 4. Index 21 below is the 22nd value, sent after entry
  // 44: 4400 / 45 is 97.
  EXPECT_EQ(many.percents.front(), 4u);
  EXPECT_EQ(many.percents[21], 97u);
  EXPECT_EQ(many.percents.back(), 99u);

  // With no entries there is no total to divide by: nothing is sent, the call succeeds, and the
  // target folder is still made.
  auto empty = unpack(box.root() / "empty", "https://h/a.zip", make_zip({}));
  ASSERT_TRUE(empty.result) << empty.result.error().message;
  EXPECT_TRUE(empty.percents.empty());
  EXPECT_TRUE(fs::is_directory(box.root() / "empty"));
  EXPECT_TRUE(fs::is_empty(box.root() / "empty"));
}

TEST(Extraction, FormatComesFromTheAddressEnding) {
  RuntimesSandbox box;
  auto tar = make_tar_gz({file_item("uv-x86_64-unknown-linux-gnu/uv", "#!/bin/sh\n", 0755)});
  // The ending is matched whatever its case, so .TGZ is read as a gzipped tar.
  auto upper = unpack(box.root() / "a", "https://h/dl/UV.TGZ", tar, "uv-x86_64-unknown-linux-gnu/");
  ASSERT_TRUE(upper.result) << upper.result.error().message;
  // The 0755 stored in the tar has to reach the disk, or the unpacked program could not be
  // started.
  auto const perms = fs::status(box.root() / "a" / "uv").permissions();
  EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);

  // The bytes are the same valid tar as above, so the refusal can only come from the address. The
  // target folder exists afterwards even though nothing was unpacked.
  auto xz = unpack(box.root() / "b", "https://h/node.tar.xz", tar);
  EXPECT_EQ(xz.result.error().message, "Unsupported archive format: https://h/node.tar.xz");
  EXPECT_TRUE(fs::is_directory(box.root() / "b"));

  // The address selects zip, and the failure then comes from opening the content. Only the start
  // of the message is fixed by the test.
  auto not_zip = unpack(box.root() / "c", "https://h/x.zip", "garbage");
  EXPECT_THAT(not_zip.result.error().message, HasSubstr("Failed to open zip: "));
}

TEST(Extraction, TarLinksThatStayInsideAreKept) {
  RuntimesSandbox box;
  fs::path const target = box.root() / "node";
  // The two links name their targets differently. The symlink text is relative to its own folder
  // and stays as written: from bin, ../lib/cli.js is lib/cli.js. The hard link names another
  // archive entry, prefix included, so p/lib/cli.js must lose its p/ as well to find the file.
  auto tar = make_tar_gz({folder_item("p/"), file_item("p/lib/cli.js", "js"), symlink_item("p/bin/npm", "../lib/cli.js"),
                          hardlink_item("p/lib/copy.js", "p/lib/cli.js")});
  auto out = unpack(target, "https://h/n.tar.gz", tar, "p/");
  ASSERT_TRUE(out.result) << out.result.error().message;
  EXPECT_EQ(fs::read_symlink(target / "bin" / "npm"), "../lib/cli.js");
  EXPECT_EQ(RuntimesSandbox::read(target / "bin" / "npm"), "js");
  EXPECT_EQ(RuntimesSandbox::read(target / "lib" / "copy.js"), "js");
}

TEST(Extraction, EntriesLeavingTheTargetAreRefusedAndNothingIsWrittenOutside) {
  RuntimesSandbox box;
  fs::path const outside = box.root() / "outside";
  // The folder really exists beside the targets, so a write that got out would succeed and be
  // seen.
  fs::create_directories(outside);
  // The refused text is the entry name as the error shows it; for the zip with backslashes that
  // means slashes. In a/../../outside/evil the first .. only cancels a, and the second one leaves
  // the target.
  struct Case {
    std::string name;
    std::string url;
    std::string archive;
    std::string refused;
  } const cases[] = {
      {"zip parent", "https://h/a.zip", make_zip({file_item("ok", "1"), file_item("../outside/evil", "x")}), "../outside/evil"},
      {"zip backslash parent", "https://h/a.zip", make_zip({file_item("..\\outside\\evil", "x")}), "../outside/evil"},
      {"tar parent", "https://h/a.tgz", make_tar_gz({file_item("a/../../outside/evil", "x")}), "a/../../outside/evil"},
      {"tar absolute", "https://h/a.tgz", make_tar_gz({file_item((outside / "evil").string(), "x")}), (outside / "evil").string()},
      {"link out", "https://h/a.tgz", make_tar_gz({symlink_item("l", "../outside")}), "l"},
      {"absolute link", "https://h/a.tgz", make_tar_gz({symlink_item("l", outside.string())}), "l"},
      // "up" resolves to the target itself, so going up once more from it leaves the target,
      // although the spelled path would fold back inside.
      {"link through link", "https://h/a.tgz",
       make_tar_gz({folder_item("sub/"), symlink_item("sub/up", ".."), symlink_item("x", "sub/up/..")}), "x"},
      {"hard link out", "https://h/a.tgz", make_tar_gz({hardlink_item("h", "../outside/secret")}), "h"},
  };
  // Gives the hard link case an existing file to point at, so it cannot pass merely because the
  // file is absent.
  RuntimesSandbox::write(outside / "secret", "s");
  for (auto const& c : cases) {
    // The position in the array gives each case a fresh target: t-0, t-1 and so on.
    fs::path const target = box.root() / ("t-" + std::to_string(&c - cases));
    auto out = unpack(target, c.url, c.archive);
    ASSERT_FALSE(out.result) << c.name;
    EXPECT_EQ(out.result.error().message, "Refusing archive entry that would leave the target folder: " + c.refused) << c.name;
    EXPECT_FALSE(fs::exists(outside / "evil")) << c.name;
  }
}

TEST(Extraction, ALinkAlreadyOnDiskIsNotWrittenThrough) {
  RuntimesSandbox box;
  fs::path const outside = box.root() / "outside";
  fs::path const target = box.root() / "target";
  fs::create_directories(outside);
  fs::create_directories(target);
  // The name pre/evil looks harmless when spelled out; only the link on disk leads it outside. A
  // check of the entry name alone would let it through.
  fs::create_directory_symlink(outside, target / "pre");
  auto out = unpack(target, "https://h/a.zip", make_zip({file_item("pre/evil", "x")}));
  EXPECT_EQ(out.result.error().message, "Refusing archive entry that would leave the target folder: pre/evil");
  EXPECT_FALSE(fs::exists(outside / "evil"));
}

// No value means the entry is the prefix folder itself and is skipped. The prefix is removed
// repeatedly, so node-v/node-v/bin becomes bin, and a slash left after it goes too. Without a
// match the name stays whole, leading slash included.
TEST(Extraction, PrefixRemoval) {
  struct Case {
    std::string stored;
    std::string prefix;
    bool zip;
    std::optional<std::string> rel;
  } const cases[] = {
      {"node-v/", "node-v/", true, std::nullopt},
      {"node-v/node-v/bin", "node-v/", false, "bin"},
      {"node-v//bin", "node-v/", false, "bin"},
      {"node-v\\bin", "node-v/", true, "bin"},
      {"/LICENSE", "node-v/", false, "/LICENSE"},
      {"uv", "", false, "uv"},
  };
  for (auto const& c : cases) EXPECT_EQ(relative_entry_path(c.stored, c.prefix, c.zip), c.rel) << c.stored;
}

}  // namespace
}  // namespace norvel::runtimes
