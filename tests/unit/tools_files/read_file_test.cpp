// read_file: windows, budget cuts, number widths, decodings, range errors and the missing-file
// suggestions.
#include "builtin_tools/file_tools/read_file.hpp"
#include "unit/tools_files/temp_tree.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace norvel::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using norvel::test::numbered_lines;
using norvel::test::TempTree;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string read(fs::path const& p, std::string const& range = "", FileToolContext const& ctx = {}) {
  json args{{"path", p.string()}};
  if (!range.empty()) args["range"] = range;
  auto r = read_file_execute(args, ctx);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : "";
}

std::string read_error(json const& args, FileToolContext const& ctx = {}) {
  auto r = read_file_execute(args, ctx);
  EXPECT_FALSE(r.has_value()) << (r ? *r : "");
  return r ? "" : r.error().message;
}

TEST(ReadFileWindows, HeadTailAndIntervals) {
  TempTree tree;
  auto const abc = tree.write("abc.txt", "a\nb\nc\n");
  EXPECT_EQ(read(abc), "1 | a\n2 | b\n3 | c\n");
  EXPECT_EQ(read(abc, "  tail\t"), "1 | a\n2 | b\n3 | c\n");

  auto const lines150 = tree.write("150.txt", numbered_lines("line", 150));
  std::string expected;
  for (int i = 100; i <= 150; ++i) expected += std::to_string(i) + " | line " + std::to_string(i) + "\n";
  EXPECT_EQ(read(lines150, "100-200"), expected);
  EXPECT_EQ(read(lines150, "+5-+8"), "5 | line 5\n6 | line 6\n7 | line 7\n8 | line 8\n");
  EXPECT_EQ(read(lines150, "300-400"), "Error: 起始行号 300 超出文件总行数 150");

  // 20000 short lines: the tail is the last lines that fit, in ascending order.
  auto const big = tree.write("big.txt", numbered_lines("x", 20000));
  std::string const tail = read(big, "tail");
  // Each line costs its characters plus 5 digits and 3; "x 19999" costs 15.
  int const fit = 5000 / 15;
  EXPECT_THAT(tail, StartsWith(std::to_string(20001 - fit) + " | x " + std::to_string(20001 - fit) + "\n"));
  EXPECT_THAT(tail, HasSubstr("20000 | x 20000\n\n[文件共 20000 行 / "));
  EXPECT_THAT(tail, ::testing::EndsWith("，本次返回 " + std::to_string(20001 - fit) + "-20000 行 / " +
                                        std::to_string(fit * 7) + " 字符，内容过多已截断]"));
}

TEST(ReadFileWindows, WidthFollowsTheLargestShownNumberOverheadTheLineCount) {
  TempTree tree;
  auto const file = tree.write("f.txt", numbered_lines("l", 120));
  EXPECT_THAT(read(file, "1-9"), StartsWith("1 | l 1\n2 | l 2\n"));
  EXPECT_THAT(read(file, "8-10"), StartsWith(" 8 | l 8\n 9 | l 9\n10 | l 10\n"));
  // Overhead 6 per line: lines "l 1".."l 9" cost 9, the rest 10 or 11 characters each.
  std::string const head = read(file);
  EXPECT_EQ(head.find("[文件共"), std::string::npos);  // 9*9 + 90*10 + 21*11 = 1212 fits
}

TEST(ReadFileWindows, OneOverlongLineIsCut) {
  TempTree tree;
  auto const file = tree.write("long.txt", std::string(6000, 'z'));
  EXPECT_EQ(read(file), "1 | " + std::string(4993, 'z') +
                            "...\n\n[文件共 1 行 / 6000 字符，本次返回 1-1 行 / 4996 字符，内容过多已截断]");
  // A later line that does not fit ends the window instead.
  auto const two = tree.write("two.txt", "short\n" + std::string(6000, 'y') + "\n");
  EXPECT_EQ(read(two), "1 | short\n\n[文件共 2 行 / 6007 字符，本次返回 1-1 行 / 5 字符，内容过多已截断]");
}

TEST(ReadFileWindows, LineBreaksAndEmptyFiles) {
  TempTree tree;
  EXPECT_EQ(read(tree.write("crlf.txt", "a\r\nb")), "1 | a\r\n2 | b\n");
  EXPECT_EQ(read(tree.write("empty.txt", "")), "");
  EXPECT_EQ(read(tree.write("empty2.txt", ""), "tail"), "");
  EXPECT_EQ(read(tree.write("lf.txt", "\n")), "1 | \n");
}

TEST(ReadFileDecoding, Utf16GbkAndByteOrderMarks) {
  TempTree tree;
  struct Case {
    char const* name;
    std::string bytes;
    std::string shown;
  } const cases[] = {
      {"le.txt", std::string("\xFF\xFE" "a\0\x2D\x4E\n\0b\0", 10), "1 | a中\n2 | b\n"},
      {"be.txt", std::string("\xFE\xFF\0a\x4E\x2D\0\n", 8), "1 | a中\n"},
      {"gbk.txt", "\xD6\xD0\xCE\xC4\r\nok", "1 | 中文\r\n2 | ok\n"},
      // In GBK text a lone 0x80 is the euro sign; a broken pair shows U+FFFD and keeps the ASCII.
      {"euro.txt", "\x80 5 \xD6\xD0 \x81\x20x", "1 | € 5 中 \xEF\xBF\xBD x\n"},
      // Valid UTF-8 keeps its mark as the first character.
      {"bom.txt", "\xEF\xBB\xBFhi\n", "1 | \xEF\xBB\xBFhi\n"},
      // A mark before broken UTF-8 is removed and the broken byte shown as U+FFFD.
      {"badbom.txt", "\xEF\xBB\xBFh\xFFi\n", "1 | h\xEF\xBF\xBDi\n"},
      // An unpaired surrogate in UTF-16.
      {"lone.txt", std::string("\xFF\xFE\x00\xD8x\0", 6), "1 | \xEF\xBF\xBDx\n"},
  };
  for (auto const& c : cases) EXPECT_EQ(read(tree.write(c.name, c.bytes)), c.shown) << c.name;
}

TEST(ReadFileRange, InvalidRangesFailWithTheirText) {
  TempTree tree;
  auto const file = tree.write("f.txt", "a\n").string();
  struct Case {
    json range;
    std::string error;
  } const cases[] = {
      {"0-5", "range 行号必须 ≥ 1（1-indexed）"},
      {"9-3", "range 起始行号 9 大于结束行号 3"},
      {"abc", "range 格式错误: abc，应为 head / tail / \"N-M\"（如 \"100-200\"）"},
      {" Head ", "range 格式错误:  Head ，应为 head / tail / \"N-M\"（如 \"100-200\"）"},
      {"x-5", "range 起始行号无法解析: x"},
      {"5-7-9", "range 结束行号无法解析: 7-9"},
      {"-5", "range 起始行号无法解析: "},
      {"1-99999999999999999999", "range 结束行号无法解析: 99999999999999999999"},
  };
  for (auto const& c : cases) EXPECT_EQ(read_error({{"path", file}, {"range", c.range}}), c.error) << c.range;
  // Anything but a text reads the head.
  auto ok = read_file_execute({{"path", file}, {"range", 7}});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "1 | a\n");
  // The missing file is reported before a bad range.
  EXPECT_THAT(read_error({{"path", file + ".no"}, {"range", "abc"}}), StartsWith("文件不存在: "));
}

TEST(ReadFileErrors, ArgumentsAndUnreadablePaths) {
  TempTree tree;
  EXPECT_EQ(read_error(json::object()), "缺少必需参数: path");
  EXPECT_EQ(read_error({{"path", ""}}), "参数 path 不能为空字符串");
  EXPECT_EQ(read_error({{"path", tree.str()}}), "读取文件失败: Is a directory (os error 21)");
  std::string const missing = (tree / "none.txt").string();
  std::string const text = read_error({{"path", missing}});
  EXPECT_THAT(text, StartsWith("文件不存在: " + missing + "\n  bytes_hex   : "));
  EXPECT_THAT(text, HasSubstr("\n  work_dir    : "));
  EXPECT_EQ(text.find("你是否要找以下文件"), std::string::npos);
}

TEST(ReadFileErrors, FifosSocketsAndDevicesFailAtOnce) {
  // Without a writer, opening the FIFO would wait for ever; the device would never end.
  TempTree tree;
  ASSERT_EQ(::mkfifo((tree / "pipe").c_str(), 0600), 0);
  int const sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string const sock_path = (tree / "sock").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  for (std::string const& path : {(tree / "pipe").string(), sock_path, std::string("/dev/zero")})
    EXPECT_EQ(read_error({{"path", path}}), "读取文件失败: not a regular file (FIFO, socket or device)") << path;
  ::close(sock);
}

// Past the limit a file is refused: by the size its status gives, before anything is read, and
// while it is read, whatever size it claimed (a /proc file says 0 bytes and holds more).
TEST(ReadFileErrors, FilesPastTheLimitAreRefusedAlsoWhenTheyGrowWhileRead) {
  TempTree tree;
  auto const big = tree.write("big.txt", "line\n");
  fs::resize_file(big, 2 * 1024 * 1024 + 1);
  FileToolContext small;
  small.whole_file_limit = 2 * 1024 * 1024;
  EXPECT_EQ(read_error({{"path", big.string()}}, small),
            "读取文件失败: 文件过大（2097153 字节），超过一次读取的上限 2097152 字节");
  EXPECT_EQ(fs::file_size("/proc/self/status"), 0u);
  FileToolContext tiny;
  tiny.whole_file_limit = 64;
  EXPECT_EQ(read_error({{"path", "/proc/self/status"}}, tiny),
            "读取文件失败: 文件在读取时增长，超过一次读取的上限 64 字节");
  EXPECT_THAT(read("/proc/self/status"), HasSubstr(" | Name:"));
}

TEST(ReadFileSuggestions, SameNameNearbyThenSameStem) {
  TempTree tree;
  tree.write("proj/lib/notes.txt", "");
  tree.write("proj/config.yml", "");
  tree.write("proj/lib/other.txt", "");
  std::string const proj = (tree / "proj").string();

  EXPECT_THAT(read_error({{"path", proj + "/src/Notes.TXT"}}),
              ::testing::EndsWith("\n\n你是否要找以下文件？\n  - " + proj + "/lib/notes.txt"));
  EXPECT_THAT(read_error({{"path", proj + "/src/config.yaml"}}),
              ::testing::EndsWith("\n\n你是否要找以下文件？\n  - " + proj + "/config.yml"));

  // Only files the call may read are offered.
  FileToolContext limited;
  limited.readable_folders = std::vector<fs::path>{tree / "proj/src"};
  EXPECT_EQ(read_error({{"path", proj + "/src/Notes.TXT"}}, limited).find("你是否要找以下文件"), std::string::npos);
  limited.readable_folders = std::vector<fs::path>{tree / "proj/lib"};
  EXPECT_THAT(read_error({{"path", proj + "/src/Notes.TXT"}}, limited), HasSubstr("  - " + proj + "/lib/notes.txt"));
}

TEST(ReadFileSuggestions, AtMostTenExactMatches) {
  TempTree tree;
  for (int i = 0; i < 12; ++i) tree.write("p/d" + std::to_string(i) + "/a.md", "");
  std::string const text = read_error({{"path", (tree / "p/x/a.md").string()}});
  auto const list = text.substr(text.find("你是否要找以下文件？\n"));
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 10);
}

}  // namespace
}  // namespace norvel::tools
