/*
 * Checks the shared file helpers on real temporary folders: UTF-8 reading, atomic replacement,
 * private permissions, moving corrupt files aside and removing folders with retries. Tests set up
 * a folder, call one helper and look at names, bytes or mode bits afterwards. The store
 * replacement combines several rules, as it checks the old file, moves it aside if that fails and
 * then writes a file private to the user. Removal is a coroutine, so its test runs it on an event
 * loop and follows the tries through the log.
 */
#include "common/fs_utils.hpp"

#include "file_text.hpp"
#include "support/log_capture.hpp"
#include "support/temp_folder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <cerrno>
#include <functional>
#include <mutex>

namespace norvel::common {
namespace {

namespace fs = std::filesystem;
using test::file_text;
using test::write_text;

// Directory iteration has no fixed order, so the names are sorted to let tests compare them and
// index into them.
std::vector<std::string> names_in(fs::path const& dir) {
  std::vector<std::string> names;
  for (auto const& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FsUtils, ReadUtf8File) {
  test::TempFolder dir;
  auto missing = read_utf8_file(dir / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

  // E9 is é in Latin-1, but in UTF-8 it opens a three-byte sequence, and the quote after it cannot
  // continue one.
  write_text(dir / "latin1.json", "{\"a\":\"caf\xE9\"}");
  auto bad = read_utf8_file(dir / "latin1.json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "stream did not contain valid UTF-8");

  write_text(dir / "ok.json", "{\"a\":\"中\"}");
  EXPECT_EQ(read_utf8_file(dir / "ok.json").value(), "{\"a\":\"中\"}");
}

TEST(FsUtils, AtomicWriteReplacesWholeAndLeavesNoSibling) {
  test::TempFolder dir;
  // The old text is longer than the new one, so writing over it in place without truncating would
  // leave a visible tail.
  write_text(dir / "status.json", "old and much longer content");
  ASSERT_TRUE(write_file_atomic(dir / "status.json", "new"));
  EXPECT_EQ(file_text(dir / "status.json"), "new");
  EXPECT_THAT(names_in(dir.path()), testing::ElementsAre("status.json"));

  // The atomic write does not create missing parent folders; it reports ENOENT and leaves nothing
  // behind.
  auto failed = write_file_atomic(dir / "no-such-folder" / "x.json", "data");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ENOENT);
  EXPECT_THAT(names_in(dir.path()), testing::ElementsAre("status.json"));
}

// Looks at the entry itself and does not follow a symbolic link, then keeps just the permission
// bits.
fs::perms mode_of(fs::path const& p) { return fs::symlink_status(p).permissions() & fs::perms::mask; }

TEST(FsUtils, TheProgramsFoldersAndFilesAreTheUsersAlone) {
  test::TempFolder dir;
  using fs::perms;
  // This is mode 0755, which others can read and enter.
  auto const shared_folder = perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                             perms::others_exec;
  fs::permissions(dir.path(), shared_folder, fs::perm_options::replace);

  // New folders are private; the existing folder above them is not the program's and stays.
  ASSERT_TRUE(create_private_dirs(dir / "state" / "mcp" / "server"));
  EXPECT_EQ(mode_of(dir.path()), shared_folder);
  for (auto p : {dir / "state", dir / "state" / "mcp", dir / "state" / "mcp" / "server"})
    EXPECT_EQ(mode_of(p), perms::owner_all) << p;
  // An existing folder asked for by name is tightened; a file in the way is an error.
  fs::create_directory(dir / "older");
  fs::permissions(dir / "older", shared_folder, fs::perm_options::replace);
  ASSERT_TRUE(create_private_dirs(dir / "older"));
  EXPECT_EQ(mode_of(dir / "older"), perms::owner_all);
  write_text(dir / "a-file", "x");
  // Fails both when the file is the folder asked for and when it stands where a parent should be.
  EXPECT_FALSE(create_private_dirs(dir / "a-file"));
  EXPECT_FALSE(create_private_dirs(dir / "a-file" / "below"));

  // Stores are written 0600, also over a file that was readable by others.
  write_text(dir / "state" / "mcp_config.json", "{}");
  // Gives the file mode 0604, so the check below shows that a replacement does not inherit the old
  // file's mode.
  fs::permissions(dir / "state" / "mcp_config.json", perms::owner_read | perms::owner_write | perms::others_read);
  ASSERT_TRUE(write_file_atomic(dir / "state" / "mcp_config.json", R"({"key":"secret"})"));
  // This target does not exist yet, so the 0600 mode also has to hold for a newly created store.
  ASSERT_TRUE(replace_store_file(dir / "state" / "new.json", "{}", [](std::string_view) { return ok(); }));
  EXPECT_EQ(mode_of(dir / "state" / "mcp_config.json"), perms::owner_read | perms::owner_write);
  EXPECT_EQ(mode_of(dir / "state" / "new.json"), perms::owner_read | perms::owner_write);
}

TEST(FsUtils, AnOlderTreeLosesItsGroupAndOtherBitsWithoutFollowingLinks) {
  test::TempFolder dir;
  test::TempFolder outside;
  using fs::perms;
  auto const root = dir / "state";
  fs::create_directories(root / "runtimes" / "bin");
  write_text(root / "config.json", "{}");
  write_text(root / "runtimes" / "bin" / "tool", "#!/bin/sh\n");
  write_text(outside / "target", "not ours");
  fs::permissions(root, perms::all, fs::perm_options::replace);
  fs::permissions(root / "config.json", perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
  // The mode goes from 0711 to 0700: group and other bits are dropped, and the owner's execute bit
  // stays so the tool can still run.
  fs::permissions(root / "runtimes" / "bin" / "tool", perms::owner_all | perms::group_exec | perms::others_exec);
  fs::permissions(outside / "target", perms::owner_read | perms::owner_write | perms::others_read);
  // The link leads out of the tree. Following it would change the mode of a file that is not part
  // of the state folder.
  fs::create_symlink(outside / "target", root / "link");

  // The two inner folders got their mode from the process's umask, so the count of five relies on
  // it leaving them some group or other bits.
  EXPECT_EQ(make_tree_private(root), 5u);  // the root, two folders and two files; the link skipped
  EXPECT_EQ(mode_of(root), perms::owner_all);
  EXPECT_EQ(mode_of(root / "config.json"), perms::owner_read | perms::owner_write);
  EXPECT_EQ(mode_of(root / "runtimes" / "bin" / "tool"), perms::owner_all) << "the owner keeps what it had";
  EXPECT_EQ(mode_of(outside / "target"), perms::owner_read | perms::owner_write | perms::others_read);
  // Entries that are already private are not counted, so a second pass gives 0. A missing root
  // also gives 0.
  EXPECT_EQ(make_tree_private(root), 0u);
  EXPECT_EQ(make_tree_private(dir / "missing"), 0u);
}

TEST(FsUtils, UnreadableStoreFileIsMovedAsideBeforeReplacement) {
  test::TempFolder dir;
  auto const file = dir / "lang.json";
  // Looks at the first character and nothing more, which is why texts such as {1} pass as readable
  // here although they are not JSON.
  auto const is_object = [](std::string_view text) -> Result<void> {
    if (text.empty() || text.front() != '{') return fail("not an object");
    return ok();
  };

  test::LogCapture log;
  ASSERT_TRUE(replace_store_file(file, "{1}", is_object));  // nothing there yet
  ASSERT_TRUE(replace_store_file(file, "{2}", is_object));  // the old file reads: simply replaced
  EXPECT_THAT(names_in(dir.path()), testing::ElementsAre("lang.json"));
  EXPECT_TRUE(log.lines().empty());

  write_text(file, "[\"user data\"]");
  // The clock is read on both sides of the call because the moved file's name carries the time in
  // seconds. Both bounds are cut to whole seconds too, or a start at 10.7s would wrongly rule out
  // the suffix 10.
  auto const before = std::chrono::system_clock::now();
  ASSERT_TRUE(replace_store_file(file, "{3}", is_object));
  auto const after = std::chrono::system_clock::now();
  EXPECT_EQ(file_text(file), "{3}");
  auto names = names_in(dir.path());
  ASSERT_EQ(names.size(), 2u);
  std::string const prefix = "lang.json.corrupt-";
  // The plain name is a prefix of the other and sorts first, so the moved file is at index 1.
  ASSERT_EQ(names[1].rfind(prefix, 0), 0u) << names[1];
  auto const seconds = std::stoll(names[1].substr(prefix.size()));
  EXPECT_GE(seconds, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
  EXPECT_LE(seconds, std::chrono::duration_cast<std::chrono::seconds>(after.time_since_epoch()).count());
  EXPECT_EQ(file_text(dir / names[1]), "[\"user data\"]");
  ASSERT_EQ(log.lines().size(), 1u);
  // The reason at the end of the warning is the error text returned by the check passed in.
  EXPECT_EQ(log.lines()[0], fmt::format("[fs_utils] 无法读取的文件 {} 已移至 {}: not an object", file.string(),
                                        (dir / names[1]).string()));

  // Text that is not UTF-8 counts as unreadable too.
  write_text(file, "\xFF");
  // Passing the time in makes the suffix predictable, so the new name can be checked exactly.
  ASSERT_TRUE(move_aside_corrupt(file, "x", std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))));
  EXPECT_EQ(file_text(dir / "lang.json.corrupt-1700000000"), "\xFF");
}

// Runs a callback for every line logged, inside the logging call.
class CallbackSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CallbackSink(std::function<void(std::string const&)> f) : f_(std::move(f)) {}

 protected:
  // base_sink holds its mutex during this call, so the callback must not log to the same sink, or
  // it would deadlock. The payload is a view with a length and no promised terminator, hence the
  // explicit size.
  void sink_it_(spdlog::details::log_msg const& msg) override { f_(std::string(msg.payload.data(), msg.payload.size())); }
  void flush_() override {}

 private:
  std::function<void(std::string const&)> f_;
};

// Runs the removal coroutine to its end on its own event loop, so the caller can treat it as a
// blocking call. The result starts as a failure, so a completion handler that is never reached
// cannot look like success.
Result<void> run_removal(fs::path const& path, uint64_t delay_ms, uint32_t retries) {
  boost::asio::io_context io;
  Result<void> outcome = fail("not run");
  boost::asio::co_spawn(io, remove_dir_with_retries(path, delay_ms, retries),
                        [&](std::exception_ptr e, Result<void> r) {
                          // An exception that leaves the coroutine becomes an ordinary failure, so
                          // it shows up in the test's checks.
                          outcome = e ? Result<void>(fail("exception")) : r;
                        });
  io.run();
  return outcome;
}

TEST(FsUtils, RemoveDirWithRetries) {
  test::TempFolder dir;
  std::vector<std::string> warnings;
  // The sink's callback captures this by reference, so a later assignment takes effect without a
  // new logger.
  std::function<void()> on_second_warning = [] {};
  auto logger = std::make_shared<spdlog::logger>("t", std::make_shared<CallbackSink>([&](std::string const& line) {
    warnings.push_back(line);
    if (warnings.size() == 2) on_second_warning();
  }));
  // Kept so that it can be put back at the end, since the new logger calls into local variables of
  // this test.
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(logger);

  // A whole tree goes at the first try.
  fs::create_directories(dir / "tree" / "a" / "b");
  write_text(dir / "tree" / "a" / "b" / "f.txt", "x");
  EXPECT_TRUE(run_removal(dir / "tree", 1, 3));
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_TRUE(warnings.empty());

  // No retries: one try, no warning.
  auto const missing = dir / "missing";
  // Retries are counted on top of the first try, so 0 still means one attempt, and the message
  // reports 0 retries.
  auto r = run_removal(missing, 1, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            fmt::format("删除目录 {} 失败（已重试0次）: No such file or directory (os error 2)", missing.string()));
  EXPECT_TRUE(warnings.empty());

  // Every try fails: a warning for each but the last.
  r = run_removal(missing, 1, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            fmt::format("删除目录 {} 失败（已重试3次）: No such file or directory (os error 2)", missing.string()));
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[2],
            fmt::format("[fs_utils] 第3次删除 {} 失败: No such file or directory (os error 2)，1ms 后重试", missing.string()));
  // The callback acts when the list reaches exactly two entries, so the next run has to start from
  // an empty list.
  warnings.clear();

  // A file is not a folder; once a folder stands there instead, the third try removes it.
  auto const target = dir / "becomes-removable";
  write_text(target, "a file");
  // Runs inside the second warning, which is logged before the wait, so the folder is in place
  // when the third try starts. The inner folder makes sure the removal handles a folder that is
  // not empty.
  on_second_warning = [&] {
    fs::remove(target);
    fs::create_directories(target / "inner");
  };
  EXPECT_TRUE(run_removal(target, 5, 3));
  EXPECT_FALSE(fs::exists(target));
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], fmt::format("[fs_utils] 第1次删除 {} 失败: Not a directory (os error 20)，5ms 后重试", target.string()));
  EXPECT_EQ(warnings[1], fmt::format("[fs_utils] 第2次删除 {} 失败: Not a directory (os error 20)，5ms 后重试", target.string()));

  spdlog::set_default_logger(previous);
}

}  // namespace
}  // namespace norvel::common
