/*
 * Drives edit_file_execute on real files, following a call from its argument checks through
 * reading and matching to the final write. A typical test writes a file, passes a diff made with
 * block, and then checks both the returned message and the bytes on disk, because a refused or
 * failed edit must leave the original as it was. Some also count the folder's entries, to show
 * that no temporary file stays behind. The write-failure tests change permissions or process-wide
 * limits and have to restore them before their assertions can leave the test.
 */
#include "edit_fixture.hpp"

#include "builtin_tools/text/text_utils.hpp"
#include "support/peak_memory.hpp"

#include <chrono>
#include <csignal>

#include <sys/resource.h>

namespace norvel::test {
namespace {

namespace fs = std::filesystem;
using EditFile = EditFileTest;

// Finds out by trying: if a file without any permission bits still opens for reading, the process
// bypasses them. The answer therefore follows what the process can do, not its user id.
bool running_as_root() {
  // Root ignores permission bits, so refusals cannot be observed.
  fs::path const probe = fs::temp_directory_path() / "norvel-edit-root-probe";
  std::ofstream(probe) << "x";
  fs::permissions(probe, fs::perms::none);
  bool const readable = std::ifstream(probe).good();
  fs::remove(probe);
  return readable;
}

TEST_F(EditFile, ArgumentsAreCheckedInOrder) {
  auto const path = write("a.txt", "foo\n").string();
  struct Case {
    nlohmann::json args;
    std::string error;
  };
  // The order shows in the third row: file_path is blank and diff is missing, and the blank path
  // is reported. A value of the wrong type counts as missing, and so does everything when the
  // arguments are an array.
  Case const cases[] = {
      {{{"diff", "x"}}, "缺少必需参数: file_path"},
      {{{"file_path", 7}, {"diff", "x"}}, "缺少必需参数: file_path"},
      {{{"file_path", "  "}}, "参数 file_path 不能为空字符串"},
      {{{"file_path", path}}, "缺少必需参数: diff"},
      {{{"file_path", path}, {"diff", " \n "}}, "参数 diff 不能为空字符串"},
      {nlohmann::json::array(), "缺少必需参数: file_path"},
  };
  for (auto const& c : cases) {
    auto r = tools::edit_file_execute(c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error().message, c.error) << c.args.dump();
  }
}

// Past the limit a file is refused: before anything is read when its status says so (the file is
// sparse, so reading it would show in the peak), and as soon as a read passes the limit when it
// claimed less (a /proc file says 0 bytes).
TEST_F(EditFile, FilesPastTheLimitAreRefusedBeforeOrWhileTheyAreRead) {
  auto const big = write("big.txt", "foo\n");
  fs::resize_file(big, tools::kWholeFileLimit + 1);
  std::uint64_t const before = restart_peak();
  auto r = tools::edit_file_execute({{"file_path", big.string()}, {"diff", block("foo", "bar")}});
  std::uint64_t const grew = peak_bytes() - before;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "读取文件失败: 文件过大（268435457 字节），超过一次读取的上限 268435456 字节");
  // Reading the file would take about 256 MiB, so staying below 64 MiB shows that its content was
  // never loaded, with room for unrelated allocations.
  EXPECT_LT(grew, 64 * kMiB) << "peak grew by " << grew / kMiB << " MiB";
  EXPECT_EQ(fs::file_size(big), tools::kWholeFileLimit + 1);
  // The last argument lowers the limit to 64 bytes, which the status text exceeds once it is read.
  auto grown = tools::edit_file_execute({{"file_path", "/proc/self/status"}, {"diff", block("Name", "x")}},
                                        std::nullopt, 64);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().message, "读取文件失败: 文件在读取时增长，超过一次读取的上限 64 字节");
}

TEST_F(EditFile, ThresholdIsReadOnlyFromNumbers) {
  std::string const diff = block("abce", "xyz");  // scores 1/3 against "abcd"
  EXPECT_FALSE(edit("abcd\n", diff, "0.3"));       // text: ignored, 1.0 applies
  EXPECT_FALSE(edit("abcd\n", diff, 1));
  // The score of 1/3 reaches 0.3 but not 1, so only this call edits. The line feed is not part of
  // the match and stays.
  EXPECT_TRUE(edit("abcd\n", diff, 0.3));
  EXPECT_EQ(edited(), "xyz\n");
}

TEST_F(EditFile, PathsThatAreNoEditableFile) {
  auto dir = tools::edit_file_execute({{"file_path", dir_.string()}, {"diff", block("a", "b")}});
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message,
            "路径是目录而非文件: " + dir_.string() + "\nfile_path 只能是单个文件的完整路径，不能是目录。");

  auto const missing = (dir_ / "missing.txt").string();
  auto gone = tools::edit_file_execute({{"file_path", missing}, {"diff", block("a", "b")}});
  ASSERT_FALSE(gone);
  // The expected text calls the same diagnostics function, so it holds whatever the scratch folder
  // contains.
  EXPECT_EQ(gone.error().message, "文件不存在: " + missing + "\n" + tools::path_diagnostics(missing));

  auto const legacy = write("gbk.txt", "\xC4\xE3\xBA\xC3\n");  // GBK bytes, not UTF-8
  auto bad = tools::edit_file_execute({{"file_path", legacy.string()}, {"diff", block("a", "b")}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "读取文件失败: stream did not contain valid UTF-8");
  // Text in another encoding is neither converted nor repaired; its bytes have to stay as they
  // were.
  EXPECT_EQ(read(legacy), "\xC4\xE3\xBA\xC3\n");
}

TEST_F(EditFile, UnchangedContentLeavesTheFileUntouched) {
  auto const path = write("same.txt", "say \xE2\x80\x9Chi\xE2\x80\x9D\n");
  // Moving the time back a day makes any rewrite visible, even on a file system with coarse
  // timestamps.
  auto const old_time = fs::last_write_time(path) - std::chrono::hours(24);
  fs::last_write_time(path, old_time);
  // The fuzzy match finds the line and the replacement is exactly what the file holds already.
  auto r = tools::edit_file_execute(
      {{"file_path", path.string()}, {"diff", block("say \"hi\"", "say \xE2\x80\x9Chi\xE2\x80\x9D")}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "文件未发生变化");
  EXPECT_EQ(fs::last_write_time(path), old_time);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(EditFile, MixedLineEndingsAreAlwaysWrittenUniformly) {
  // The replacement equals the matched line, but the endings become uniform: still a change.
  auto r = edit("say \xE2\x80\x9Chi\xE2\x80\x9D\r\nx\r\ny\n",
                block("say \"hi\"", "say \xE2\x80\x9Chi\xE2\x80\x9D"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "已成功应用所有 1 个块");
  // The file had two CRLF endings and one bare LF; the last line, which the diff never touched,
  // now ends in CRLF too.
  EXPECT_EQ(edited(), "say \xE2\x80\x9Chi\xE2\x80\x9D\r\nx\r\ny\r\n");
}

TEST_F(EditFile, ReplacementKeepsPermissionsAndLinks) {
  auto const target = write("private.txt", "secret = 1\n");
  // Owner-only rights differ from what a newly created file usually gets, so content written to a
  // new file without copying them would show below.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(target, dir_ / "link.txt");

  auto r = tools::edit_file_execute(
      {{"file_path", (dir_ / "link.txt").string()}, {"diff", block("secret = 1", "secret = 2")}});
  ASSERT_TRUE(r) << r.error().message;
  // Renaming new content over the link's own path would turn the link into a plain file and leave
  // the target unchanged, so both are checked.
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.txt"));
  EXPECT_EQ(read(target), "secret = 2\n");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);  // no leftovers
}

TEST_F(EditFile, FailedWriteKeepsTheOriginal) {
  if (running_as_root()) GTEST_SKIP() << "permission bits are not enforced for root";
  auto const read_only = write("ro.txt", "foo\n");
  // On POSIX, a rename over this file would need only the folder's permission. The refusal
  // therefore shows that the file's own missing write bit is respected.
  fs::permissions(read_only, fs::perms::owner_read);
  auto refused = tools::edit_file_execute({{"file_path", read_only.string()}, {"diff", block("foo", "bar")}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "写入文件失败: Permission denied (os error 13)");
  EXPECT_EQ(read(read_only), "foo\n");

  // A writable file in a folder where no sibling can be created is left as it was.
  auto const sub = dir_ / "locked";
  fs::create_directory(sub);
  auto const inside = sub / "f.txt";
  std::ofstream(inside) << "foo\n";
  fs::permissions(sub, fs::perms::owner_read | fs::perms::owner_exec);
  auto locked = tools::edit_file_execute({{"file_path", inside.string()}, {"diff", block("foo", "bar")}});
  // Restored before the assertions, so that the file can be read again and the folder removed even
  // if one of them ends the test.
  fs::permissions(sub, fs::perms::owner_all);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message, "写入文件失败: Permission denied (os error 13)");
  EXPECT_EQ(read(inside), "foo\n");
}

TEST_F(EditFile, WriteThatFailsHalfwayKeepsTheOriginal) {
  // A file-size limit fails the write of the new content partway, for root as for anyone.
  std::string original;
  for (int i = 0; i < 400; ++i) original += "line " + std::to_string(i) + " of the original\n";
  auto const file = write("big.txt", original);
  std::string longer;
  for (int i = 0; i < 200; ++i) longer += "a much longer replacement line ";
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process; while it is ignored, the write past the limit fails with
  // error 27 instead.
  auto const previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // The limit leaves 512 bytes above the original size, but the new line has 6200 bytes in place
  // of 22, so the write starts and then fails. Only the soft limit is lowered, which lets the
  // saved value be put back.
  small.rlim_cur = original.size() + 512;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed = tools::edit_file_execute({{"file_path", file.string()}, {"diff", block("line 7 of the original", longer)}});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // The limit and the handler belong to the whole process, so both are back in place before the
  // first ASSERT can leave the test.
  std::signal(SIGXFSZ, previous_handler);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "写入文件失败: File too large (os error 27)");
  EXPECT_EQ(read(file), original);
  std::vector<std::string> left;
  for (auto const& entry : fs::directory_iterator(file.parent_path())) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"big.txt"}) << "no temporary sibling is left behind";
}

}  // namespace
}  // namespace norvel::test
