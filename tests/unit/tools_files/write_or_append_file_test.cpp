// write_or_append_file: the four outcomes, line-break styles, content cleaning and file safety.
#include "builtin_tools/file_tools/write_or_append_file.hpp"
#include "support/peak_memory.hpp"
#include "unit/tools_files/temp_tree.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace norvel::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using norvel::test::TempTree;
using ::testing::StartsWith;

// Runs the write tool on files in temporary trees and compares its answer, and mostly the bytes
// left on disk, with what is expected. The helper here serves the calls that should succeed: it
// leaves `append` out of the arguments when the value is null, so the tool's default is exercised,
// and it reports an unexpected error with its message. Tests of failures, and the one that needs
// its own context, call the tool directly. Files are prepared and read back through TempTree,
// independently of the tool.
std::string write(fs::path const& p, std::string const& content, json append = nullptr) {
  json args{{"path", p.string()}, {"content", content}};
  if (!append.is_null()) args["append"] = append;
  auto r = write_or_append_file_execute(args);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : "";
}

// The steps build on one another: each answer depends on what the earlier calls left in a.txt, so
// their order matters.
TEST(WriteOrAppendFile, FourOutcomes) {
  TempTree tree;
  auto const p = tree / "a.txt";
  std::string const s = p.string();
  EXPECT_EQ(write(p, "one\n"), "已创建: " + s);
  EXPECT_EQ(write(p, "two\n", false), "已覆盖写入: " + s);
  EXPECT_EQ(tree.read("a.txt"), "two\n");
  EXPECT_EQ(write(p, "three", true), "已追加 5 字节到: " + s);
  EXPECT_EQ(tree.read("a.txt"), "two\nthree");  // nothing added between
  auto const q = tree / "new/deeper/b.txt";
  // Neither parent folder exists yet, so this also shows that missing parents are made on the way.
  EXPECT_EQ(write(q, "x", true), "已创建（append=true 但文件原本不存在，已按新建处理）: " + q.string());
  EXPECT_EQ(tree.read("new/deeper/b.txt"), "x");
  // Only a JSON boolean appends.
  EXPECT_EQ(write(p, "over", "true"), "已覆盖写入: " + s);
  EXPECT_EQ(tree.read("a.txt"), "over");
  // Empty content is a valid value, unlike absent content: it empties the file.
  EXPECT_EQ(write(p, "", false), "已覆盖写入: " + s);
  EXPECT_EQ(tree.read("a.txt"), "");
  EXPECT_EQ(write(p, "", true), "已追加 0 字节到: " + s);
}

// The more frequent break in the old file wins, even though the call overwrites that file. In the
// second case three CRLF stand against two LF, so the content's LF, lone CR and CRLF all become
// CRLF. A file without breaks counts as a tie and gives LF.
TEST(WriteOrAppendFile, NewContentTakesTheExistingFilesLineBreaks) {
  struct Case {
    std::string existing;
    std::string content;
    std::string written;
  } const cases[] = {
      {"a\nb\n", "x\r\ny\r\n", "x\ny\n"},
      {"1\r\n2\r\n3\r\n4\n5\n", "x\ny\rz\r\n", "x\r\ny\r\nz\r\n"},
      {"1\r\n2\n", "x\r\ny", "x\ny"},  // equal counts: LF
      {"", "x\r\ny", "x\ny"},
      {"no breaks", "x\r\ny", "x\ny"},
  };
  for (auto const& c : cases) {
    TempTree tree;
    auto const p = tree.write("f.txt", c.existing);
    write(p, c.content);
    EXPECT_EQ(tree.read("f.txt"), c.written) << c.existing;
  }
  // A new file keeps the content's own breaks.
  TempTree tree;
  write(tree / "n.txt", "a\r\nb\rc\n");
  EXPECT_EQ(tree.read("n.txt"), "a\r\nb\rc\n");
}

// A fence is removed only when it is closed, along with the blank lines around it and the LF
// before the closing marks; a CR before that LF stays, hence "body\r". Numbers go only if every
// line carries them: one plain line, or "2 || beta", keeps them all. The last case needs the fence
// removed first, since the numbers are inside it.
TEST(WriteOrAppendFile, ContentIsCleanedOfFencesAndLineNumbers) {
  struct Case {
    std::string content;
    std::string written;
  } const cases[] = {
      {"\n  ```python\nprint(1)\nprint(2)\n```\n\n", "print(1)\nprint(2)"},
      {"```\nbody\r\n```", "body\r"},
      {"```python\nnever closed\n", "```python\nnever closed\n"},
      {"```one line```", "```one line```"},
      {"  1 | alpha\n  2 | beta\n", "alpha\nbeta\n"},
      {"1 | alpha\nplain\n", "1 | alpha\nplain\n"},
      {"1 | alpha\n2 || beta\n", "1 | alpha\n2 || beta\n"},
      {"```\n1 | a\n2 | b\n```", "a\nb"},
  };
  for (auto const& c : cases) {
    TempTree tree;
    // The file does not exist yet, so no line-break style is applied and the result shows the
    // cleaning alone.
    write(tree / "f.txt", c.content);
    EXPECT_EQ(tree.read("f.txt"), c.written) << c.content;
  }
}

TEST(WriteOrAppendFile, Failures) {
  TempTree tree;
  tree.mkdir("folder");
  tree.write("plain", "x");
  auto error = [](json const& args) {
    auto r = write_or_append_file_execute(args);
    EXPECT_FALSE(r.has_value());
    return r ? "" : r.error().message;
  };
  EXPECT_EQ(error({{"content", "x"}}), "缺少必需参数: path");
  EXPECT_EQ(error({{"path", "  "}, {"content", "x"}}), "参数 path 不能为空字符串");
  EXPECT_EQ(error({{"path", (tree / "a").string()}}), "缺少必需参数: content");
  // Content of another JSON type is treated as absent, not converted to text.
  EXPECT_EQ(error({{"path", (tree / "a").string()}, {"content", 1}}), "缺少必需参数: content");
  EXPECT_FALSE(fs::exists(tree / "a"));
  EXPECT_THAT(error({{"path", (tree / "folder").string()}, {"content", "x"}}),
              StartsWith("读取原文件以检测行尾失败: Is a directory (os error 21)\n  bytes_hex   : "));
  // A regular file stands where a parent folder is needed, so the folder cannot be made.
  EXPECT_THAT(error({{"path", (tree / "plain/sub/f").string()}, {"content", "x"}}),
              StartsWith("创建父目录失败: " + (tree / "plain/sub").string() + " -> "));
  // Names the kernel would not make a file under, or would cut short: nothing is made or changed.
  EXPECT_THAT(error({{"path", (tree / "plain").string() + "/"}, {"content", "y"}}),
              StartsWith("写入文件失败: Not a directory (os error 20)\n  bytes_hex   : "));
  for (std::string const name : {"new.txt/", "sub/new.txt/"})
    EXPECT_THAT(error({{"path", (tree / name).string()}, {"content", "y"}}),
                StartsWith("写入文件失败: Is a directory (os error 21)\n  bytes_hex   : "));
  EXPECT_THAT(error({{"path", (tree / "sub/new.txt/.").string()}, {"content", "y"}}),
              StartsWith("写入文件失败: No such file or directory (os error 2)\n"));
  // A C string would end at the NUL and name the existing file "plain"; its content is checked
  // below.
  EXPECT_EQ(error({{"path", (tree / "plain").string() + std::string(1, '\0') + ".png"}, {"content", "y"}}),
            "路径参数为空，请提供有效的文件/目录路径");
  EXPECT_EQ(tree.read("plain"), "x");
  EXPECT_FALSE(fs::exists(tree / "new.txt"));
  // The refused names under "sub" must fail before their parent folder is made.
  EXPECT_FALSE(fs::exists(tree / "sub"));
}

TEST(WriteOrAppendFile, OverwriteKeepsPermissionsAndLinksAndLeavesNoTemporaryFile) {
  TempTree tree;
  auto const target = tree.write("real.sh", "old\n");
  // Mode 0740 has an execute bit, which a file newly created with the usual 0666 would lack, so
  // lost permissions show up.
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read, fs::perm_options::replace);
  fs::create_symlink(target, tree / "link.sh");
  EXPECT_EQ(write(tree / "link.sh", "new\n"), "已覆盖写入: " + (tree / "link.sh").string());
  EXPECT_TRUE(fs::is_symlink(tree / "link.sh"));
  EXPECT_EQ(tree.read("real.sh"), "new\n");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_all | fs::perms::group_read);
  // The complete listing is compared, so a leftover temporary file under any name fails the test.
  std::vector<std::string> names;
  for (auto const& e : fs::directory_iterator(tree.root())) names.push_back(e.path().filename().string());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("real.sh", "link.sh"));
}

// The last `n` bytes of a file, read without reading the rest.
std::string tail_of(fs::path const& p, std::size_t n) {
  std::ifstream in(p, std::ios::binary);
  // The size is made signed before it is negated, as an unsigned value would wrap. The file must
  // hold at least n bytes, or the seek fails and the result stays all NUL.
  in.seekg(-static_cast<std::streamoff>(n), std::ios::end);
  std::string out(n, '\0');
  in.read(out.data(), static_cast<std::streamsize>(n));
  return out;
}

// A few bytes added to a large file: its line breaks are taken from its head, and a file with a
// second name, which is replaced by a grown copy, is copied without being held in memory. The
// files are sparse, so nothing of this size is written but the copy.
TEST(WriteOrAppendFile, AnAppendToALargeFileHoldsLittleOfIt) {
  struct Case {
    char const* what;
    std::uint64_t size;
    bool second_name;
  };
  for (auto const& c : {Case{"1 GiB", 1ull << 30, false}, Case{"96 MiB with a second name", 96ull << 20, true}}) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    auto const p = tree.write("big.txt", "a\r\nb\r\n");
    // Growing the file fills it with NUL bytes, so the only line breaks are the two CRLF at its
    // start.
    fs::resize_file(p, c.size);
    if (c.second_name) fs::create_hard_link(p, tree / "other.txt");
    FileToolContext ctx;
    ctx.limits = std::vector<common::FolderPermission>{{tree.str(), true, true, false, false}};
    std::uint64_t const before = test::restart_peak();
    auto r = write_or_append_file_execute({{"path", p.string()}, {"content", "x\ny\n"}, {"append", true}}, ctx);
    std::uint64_t const grew = test::peak_bytes() - before;
    ASSERT_TRUE(r) << r.error().message;
    // The count is of bytes written, not given: "x\ny\n" has 4, and its two LF each gain a CR.
    EXPECT_EQ(*r, "已追加 6 字节到: " + p.string());
    // The bound lies below the smaller file's 96 MiB, so holding either file whole in memory would
    // exceed it.
    EXPECT_LT(grew, 64 * test::kMiB) << "peak grew by " << grew / test::kMiB << " MiB";
    EXPECT_EQ(fs::file_size(p), c.size + 6);
    EXPECT_EQ(tail_of(p, 6), "x\r\ny\r\n");  // the head's CRLF style
    if (c.second_name) {
      // The other name still leads to the old file at its old size, while the path now names a new
      // file with a single link.
      EXPECT_EQ(fs::file_size(tree / "other.txt"), c.size);
      EXPECT_EQ(fs::hard_link_count(p), 1u);
    }
  }
}

}  // namespace
}  // namespace norvel::tools
