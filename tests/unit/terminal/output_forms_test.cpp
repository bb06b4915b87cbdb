/*
 * Checks the forms an output takes on its way to a reader: the tail cut to a number of characters,
 * the line count of a file, the elapsed time, the finished and running replies, the file's path,
 * and the point where a byte stream can be split between characters. Replies are compared as exact
 * strings, so a change of wording or line ends fails here. Where an answer can be had in two ways,
 * the one working from the end or in blocks is held against the plain one over the whole text. The
 * tests share no state, and the random one has a fixed seed, so a failure repeats.
 */
#include "ht_integration/detail/text_lines.hpp"
#include "ht_integration/detail/utf8_stream.hpp"
#include "ht_integration/output_files.hpp"
#include "ht_integration/pty_backend/pty_actor.hpp"
#include "common/utf8.hpp"
#include "unit/terminal/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <random>

namespace norvel::terminal {
namespace {

TEST(TruncateOutputTail, KeepsWholeLinesFromTheEndThenAMarkedPiece) {
  auto empty = truncate_output_tail("", 5000);
  EXPECT_EQ(empty.text, "");
  EXPECT_EQ(empty.total_lines, 0u);
  EXPECT_FALSE(empty.truncated);

  // CRLF comes back as a plain line feed, and the final line end is dropped without opening a
  // third line.
  auto crlf = truncate_output_tail("a\r\nb\r\n", 5000);
  EXPECT_EQ(crlf.text, "a\nb");
  EXPECT_EQ(crlf.total_lines, 2u);
  EXPECT_FALSE(crlf.truncated);

  std::string const first(6000, 'x');
  // Line ends are not charged to the limit: the z and y lines take 20 + 10 characters, which
  // leaves 4970 for the x line. Its three dots come out of that room, so 4967 of its 6000
  // characters stay, taken from its end.
  auto cut = truncate_output_tail(first + "\n" + std::string(10, 'y') + "\n" + std::string(20, 'z'), 5000);
  EXPECT_EQ(cut.text, "..." + std::string(4967, 'x') + "\n" + std::string(10, 'y') + "\n" + std::string(20, 'z'));
  EXPECT_EQ(cut.kept_chars, 5000u);
  EXPECT_TRUE(cut.truncated);

  auto last_long = truncate_output_tail("abcdefghij", 6);
  EXPECT_EQ(last_long.text, "...hij");

  // Characters, not bytes, are counted.
  auto wide = truncate_output_tail("一二三四五六七八九十", 6);
  EXPECT_EQ(wide.text, "...八九十");
}

TEST(TruncateOutputTail, ExactFitAndSmallRooms) {
  // The two last lines use up the 10 characters exactly. With no room left the earlier line leaves
  // no dots behind, so the truncated flag is the sole sign that something was dropped.
  auto exact_with_earlier = truncate_output_tail("early\n12345\n67890", 10);
  EXPECT_EQ(exact_with_earlier.text, "12345\n67890");
  EXPECT_TRUE(exact_with_earlier.truncated);

  auto exact_alone = truncate_output_tail("12345\n67890", 10);
  EXPECT_EQ(exact_alone.text, "12345\n67890");
  EXPECT_FALSE(exact_alone.truncated);

  // The last line takes 8 of 10 characters. A room of 2 is too small for the full mark, so the
  // mark itself is shortened to two dots and still counted, which gives 10 kept characters.
  auto room_two = truncate_output_tail("abcdef\n12345678", 10);
  EXPECT_EQ(room_two.text, "..\n12345678");
  EXPECT_EQ(room_two.kept_chars, 10u);
  EXPECT_TRUE(room_two.truncated);
}

TEST(TailLinesWithin, TheSnapshotCut) {
  EXPECT_EQ(tail_lines_within("a\nbb\nccc", 6), "a\nbb\nccc");
  // The lines hold 1, 2 and 3 characters. A limit of 5 is spent by the last two and adds no mark;
  // a limit of 4 leaves 1 after "ccc", shown as a single dot.
  EXPECT_EQ(tail_lines_within("a\nbb\nccc", 5), "bb\nccc");
  EXPECT_EQ(tail_lines_within("a\nbb\nccc", 4), ".\nccc");
  EXPECT_EQ(tail_lines_within("0123456789", 6), "...789");
  EXPECT_EQ(tail_lines_within("", 6), "");
  // Walking from the end cuts as cutting the split lines does, line ends of every kind included.
  std::vector<std::string> const pieces = {"a", "中文", "\r", "\n", "\r\n", "0123456789", ""};
  std::mt19937 random(52);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    // Pieces are drawn singly, so a lone "\r" may land before a "\n" and become a CRLF, and a
    // round may draw nothing at all. Limits run from 0 to 13, which includes rooms too small for
    // the mark.
    for (std::size_t n = random() % 8; n > 0; --n) text += pieces[random() % pieces.size()];
    std::size_t const limit = random() % 14;
    ASSERT_EQ(tail_lines_within(text, limit), detail::tail_within(detail::split_lines(text), limit).text)
        << testing::PrintToString(text) << " " << limit;
  }
}

TEST(TruncateOutputTail, TwelveLongLinesFromAFile) {
  std::string text;
  for (int i = 0; i < 12; ++i) text += std::string(899, static_cast<char>('a' + i)) + "#\n";
  auto tail = truncate_output_tail(text, 5000);
  // Each line has 900 characters, so five whole ones take 4500 and leave 500 for the seventh, the
  // 'g' line: 3 dots, 496 letters and the closing '#'.
  std::string expected = "..." + std::string(496, 'g') + "#";
  for (int i = 7; i < 12; ++i) expected += "\n" + std::string(899, static_cast<char>('a' + i)) + "#";
  EXPECT_EQ(tail.text, expected);
  EXPECT_TRUE(tail.truncated);
  EXPECT_EQ(count_file_lines(text), 12u);
}

// The file is read in 64 KiB blocks: characters and line ends placed across a block's end, and
// files whose text is not UTF-8, count as the whole text does.
TEST(OutputFileLines, CountAsTheWholeTextDoes) {
  test::TempFolder dir;
  std::size_t const block = 65536;
  std::string const zhong = "\xE4\xB8\xAD", smile = "\xF0\x9F\x98\x80";
  std::vector<std::string> cases = {"", "\n", "a", "a\nb", "a\nb\n", "\xFF", "a\n\xC3", zhong + "\n" + zhong};
  for (std::string const& ch : {zhong, smile, std::string("\n"), std::string("\xC3\xA9")}) {
    // The character starts `back` bytes before the block's end: at 0 it opens the next block, at
    // its full size it ends exactly with this one, and the values between cut it in two.
    for (std::size_t back = 0; back <= ch.size(); ++back) {
      std::string text(block - back, 'x');
      text[100] = '\n';
      cases.push_back(text + ch + "y\n");
      cases.push_back(text + ch);
      cases.push_back(text + ch.substr(0, ch.size() - 1));  // cut at the end of the file
      // A further block of 'z' moves the same character to the end of the second block, where a
      // count carried over from the first must still hold.
      cases.push_back(text + std::string(block, 'z') + ch + "\n\n");
    }
  }
  cases.push_back(std::string(block - 1, 'x') + "\x80" + "yy");  // a stray continuation byte
  cases.push_back(std::string(block - 2, 'x') + "\xE4\x41" + "yy");
  auto const file = dir.path() / "out.txt";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    test::write_file(file, cases[i]);
    // Text that is not valid UTF-8 has no line count, so the expected value stays empty, the same
    // answer a missing file gives below.
    std::optional<std::uint64_t> expected;
    if (common::is_valid_utf8(cases[i])) expected = count_file_lines(cases[i]);
    EXPECT_EQ(count_output_file_lines(file), expected) << "case " << i << ", " << cases[i].size() << " bytes";
  }
  EXPECT_EQ(count_output_file_lines(dir.path() / "missing.txt"), std::nullopt);
}

TEST(ElapsedForm, SecondsMinutesHours) {
  // Seconds are dropped once hours appear: 3725 is 1h 2m 5s and reads "1h02m". Hours do not roll
  // over into days, so 90061 gives 25 of them.
  std::vector<std::pair<int, std::string>> const cases = {
      {0, "0s"}, {7, "7s"}, {59, "59s"}, {60, "1m00s"}, {65, "1m05s"}, {3599, "59m59s"},
      {3600, "1h00m"}, {3725, "1h02m"}, {90061, "25h01m"}};
  for (auto const& [s, text] : cases) EXPECT_EQ(elapsed_form(std::chrono::seconds(s)), text) << s;
}

TEST(ReplyForms, FinishedForm) {
  EXPECT_EQ(format_finished_result("sid", 0, std::chrono::seconds(65), 3, "out", ""),
            "会话ID: sid\n退出码: 0\n已运行: 1m05s\n总行数: 3\n输出:\nout");
  // The line total is passed in on its own and not counted from the output, which is a single line
  // here while the total says 12.
  EXPECT_EQ(format_finished_result("sid", -1, std::chrono::seconds(1), 12, "o", truncation_note(true, 12)),
            "会话ID: sid\n退出码: -1\n已运行: 1s\n总行数: 12\n输出:\no\n\n[输出共 12 行，本次返回末尾约 5000 字符，内容过多已截断]");
  EXPECT_EQ(truncation_note(false, 12), "");
}

TEST(ReplyForms, RunningFormPicksItsHintAndEndsWithTheNote) {
  std::string const tail_lines =
      "\n  - ht_view_output(ht_session_id=\"sid\") 查看最新输出（默认 tail；支持 range=\"head\"/\"100-300\" 与 keyword 过滤）"
      "\n  - ht_send_input(ht_session_id=\"sid\") 发送输入；special_key=C-c 直接销毁整个 session（不可恢复）";
  struct Case {
    std::string status;
    bool watched;
    std::string hint;
  };
  // The status picks between waiting and running wording, and `watched` picks the longer text that
  // promises a notice, so the four cases cover each pairing.
  std::vector<Case> const cases = {
      {"WaitingInput(Password): Password:", false,
       "提示: 命令已暂停，正在等待终端输入。请判断应输入什么并用 ht_send_input 发送。"},
      {"WaitingInput(Password): Password:", true,
       "提示: 命令已暂停，正在等待终端输入。请判断应输入什么并用 ht_send_input 发送；若暂时无法提供（如需先询问用户），后台监护会在终端状态变化或命令结束时主动通知你，无需用 ht_view_output 主动轮询。"},
      {"Running", false, "提示: 命令仍在运行。"},
      {"Running", true,
       "提示: 命令仍在运行，已转入后台。系统会自动汇报进展，无需用 ht_view_output 主动轮询，若无其他事可以结束本次聊天、等命令结束时主动通知唤醒你。"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(append_ht_hint("sid", c.status, std::chrono::seconds(7), 2, "out", "", c.watched),
              "会话ID: sid\n状态: " + c.status + "\n已运行: 7s\n总行数: 2\n当前输出:\nout\n\n" + c.hint + tail_lines)
        << c.status << c.watched;
  }
  std::string const note = truncation_note(true, 12);
  // Here the note comes after the list of tools, at the very end of the reply, while the finished
  // form has it right behind the output.
  EXPECT_TRUE(append_ht_hint("sid", "Running", std::chrono::seconds(7), 12, "o", note, false)
                  .ends_with("session（不可恢复）" + note));
}

TEST(OutputFiles, PathsStayInsideTheOutputFolder) {
  std::filesystem::path const config = "/cfg";
  EXPECT_EQ(ht_outputs_dir(config), "/cfg/ht_outputs");
  EXPECT_EQ(output_file_path(config, "0c6f5bd4-6a2e-4d6b-9a8c-3f1f0e2d9b7a"),
            std::filesystem::path("/cfg/ht_outputs/0c6f5bd4-6a2e-4d6b-9a8c-3f1f0e2d9b7a.txt"));
  // An id becomes a file name, so one holding a separator of either kind, a drive colon, a dot
  // name or nothing gives no path at all.
  for (std::string id : {"..", ".", "../etc/passwd", "a\\..\\b", "C:evil", "/abs", ""})
    EXPECT_FALSE(output_file_path(config, id)) << id;
  auto const fallback = ht_outputs_dir(std::nullopt);
  EXPECT_EQ(fallback.filename(), "ht_outputs");
  EXPECT_EQ(fallback.parent_path().filename(), "norvel_desktop");
}

TEST(Utf8Stream, CarriesACutCharacterAndReplacesInvalidBytes) {
  using detail::whole_text_prefix;
  // npos is the answer for bytes that waiting cannot mend: the caller is to decode the piece
  // whole, with replacements, and carry nothing over.
  constexpr auto kWhole = std::string::npos;
  std::string const zhong = "\xE4\xB8\xAD";  // 中
  EXPECT_EQ(whole_text_prefix("ab" + zhong.substr(0, 2)), 2u) << "the cut character is carried";
  EXPECT_EQ(whole_text_prefix(zhong.substr(0, 2) + zhong.substr(2) + "c"), 4u) << "and completed by the next piece";
  // The literal is split after \xFF because a following 'b' is a hex digit and would be read as
  // part of the escape.
  EXPECT_EQ(whole_text_prefix("a\xFF" "b" + zhong.substr(0, 1)), kWhole) << "an invalid byte inside decodes it whole";
  EXPECT_EQ(detail::decode_lossy("a\xFF" "b" + zhong.substr(0, 1)), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(detail::decode_lossy(zhong.substr(0, 2)), "\xEF\xBF\xBD");

  // Past runs of ASCII longer than a machine word, at every offset of the odd byte.
  for (std::size_t run : {7u, 8u, 9u, 16u, 23u}) {
    std::string const ascii(run, 'x');
    // With a run of 7 the prefix is 7 + 3 + 7 = 17 bytes, and the lone lead byte after it is left
    // for the next piece.
    EXPECT_EQ(whole_text_prefix(ascii + zhong + ascii + zhong.substr(0, 1)), 2 * run + 3) << run;
    EXPECT_EQ(whole_text_prefix(ascii + "\xC0" + ascii), kWhole) << run;
    EXPECT_EQ(whole_text_prefix(ascii + ascii), 2 * run) << run;
  }
}

}  // namespace
}  // namespace norvel::terminal
