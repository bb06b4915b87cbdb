#include "ht_integration/detail/regex.hpp"
#include "ht_integration/pty_backend/ansi_stripper.hpp"
#include "ht_integration/pty_backend/prompt_detector.hpp"

#include <gtest/gtest.h>

#include <random>

namespace norvel::terminal {
namespace {

struct PromptCase {
  std::string text;
  std::optional<PromptType> kind;
};

TEST(PromptDetector, ClassifiesTheLastVisibleLine) {
  std::vector<PromptCase> const cases = {
      {"Password:", PromptType::Password},
      {"Enter password: ", PromptType::Password},
      {"请输入密码：", PromptType::Password},
      {"[sudo] password for user:", PromptType::Password},
      {"Are you sure you want to continue connecting (yes/no/[fingerprint])?", PromptType::SshConfirmation},
      {"Do you want to continue? [Y/n]", PromptType::Confirmation},
      {"Proceed? (y/n)", PromptType::Confirmation},
      {"Press any key to continue . . .", PromptType::GenericInput},
      {"请按任意键", PromptType::GenericInput},
      // 键 followed by another letter leaves no word boundary for the key pattern.
      {"请按任意键继续", std::nullopt},
      {"C:\\Users\\me>", PromptType::ShellPrompt},
      {"PS C:\\Users\\me>", PromptType::ShellPrompt},
      {"user@host:~$", PromptType::ShellPrompt},
      {"user@host:/tmp$ ", PromptType::ShellPrompt},
      {"root@box:~# ", PromptType::ShellPrompt},
      {"progress 45%", PromptType::ShellPrompt},
      {"--More--", PromptType::GenericInput},
      {"lines 1-20/300", PromptType::GenericInput},
      {"Name:", PromptType::GenericInput},
      {"请输入名称：", PromptType::GenericInput},
      {"名称：", std::nullopt},
      {"just some output", std::nullopt},
  };
  for (auto const& c : cases) {
    auto got = detect_prompt(c.text);
    ASSERT_EQ(got.has_value(), c.kind.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->kind, *c.kind) << c.text;
    }
  }
}

TEST(PromptDetector, LooksOnlyAtTheLastNonBlankLineAndTrimsIt) {
  auto p = detect_prompt("building...\r\n  Password:   \r\n\n   \n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->text, "Password:");
  EXPECT_EQ(p->kind, PromptType::Password);

  EXPECT_FALSE(detect_prompt("Password:\nnow compiling")) << "an earlier prompt does not count";
  EXPECT_FALSE(detect_prompt(""));
  EXPECT_FALSE(detect_prompt(" \n\t\n"));
}

// Judging from the end gives what judging every line gives, for texts within its limits, and
// gives up on lines no prompt is as long as.
TEST(PromptDetector, JudgingFromTheEndAgreesWithJudgingEveryLine) {
  std::vector<std::string> const pieces = {"Password:", "user@host:~$ ", "Proceed? (y/n)", "45%", "plain",
                                           "名称：", "  ", "\t", "", "\r", "请输入名称：", "--More--"};
  std::mt19937 random(1215);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    for (std::size_t n = random() % 6; n > 0; --n) {
      text += pieces[random() % pieces.size()];
      if (random() % 3 != 0) text += "\n";
    }
    ASSERT_EQ(detect_prompt_at_end(text), detect_prompt(text)) << testing::PrintToString(text);
  }
  std::string const long_line(kPromptLineLimit + 1, 'x');
  EXPECT_FALSE(detect_prompt_at_end(long_line + "Password:"));
  EXPECT_TRUE(detect_prompt_at_end(long_line + "\nPassword:\n\n"));
  EXPECT_FALSE(detect_prompt_at_end("Password:" + std::string(kBlankTailLimit + 10, '\n')));
}

TEST(PromptDetector, TypeNamesAreTheBareMemberNames) {
  EXPECT_EQ(prompt_type_name(PromptType::Password), "Password");
  EXPECT_EQ(prompt_type_name(PromptType::SshConfirmation), "SshConfirmation");
  EXPECT_EQ(prompt_type_name(PromptType::ShellPrompt), "ShellPrompt");
  EXPECT_EQ(prompt_type_name(PromptType::Confirmation), "Confirmation");
  EXPECT_EQ(prompt_type_name(PromptType::GenericInput), "GenericInput");
}

TEST(AnsiStripper, RemovesTheListedSequencesAndNothingElse) {
  std::vector<std::pair<std::string, std::string>> const cases = {
      {"\x1b[31mred\x1b[0m", "red"},
      {"a\x1b[?25lb", "ab"},
      {"a\x1b[>4;2mb", "ab"},
      {"\x1b]0;title\x07text", "text"},
      {"\x1b]2;title\x1b\\text", "text"},
      {"\x1b(Bx", "x"},
      {"\x1b=x\x1b>", "x"},
      {"a\r\nb", "a\nb"},
      {"bell\x07 back\x08space", "bell backspace"},
      {"\x1b[?2004huser@host:~$ ", "user@host:~$ "},
      // An escape that starts none of the forms, and one cut off at the end, stay.
      {"a\x1bZb", "a\x1bZb"},
      {"tail\x1b[", "tail\x1b["},
      {"中文\x1b[1m粗\x1b[0m", "中文粗"},
  };
  for (auto const& [in, out] : cases) EXPECT_EQ(strip_ansi(in), out) << in;
}

// The stripper scans by hand for speed; it must remove exactly what the pattern that defines it
// removes, found left to right without overlap.
TEST(AnsiStripper, AgreesWithItsDefiningPattern) {
  detail::Regex const pattern(
      "\\x1b\\[[0-9;?]*[A-Za-z]|\\x1b\\][^\\x07\\x1b]*(?:\\x07|\\x1b\\\\)|\\x1b[()][0-9A-Za-z]"
      "|\\x1b[=>Nc]|\\x1b\\[[\\x30-\\x3f]*[\\x20-\\x2f]*[\\x40-\\x7e]|\\x07|\\x08|\\r");
  std::string const alphabet = std::string("\x1b[]();?=>Nc\\\x07\x08\r\n 0129AZaz!/@~") + "中";
  std::mt19937 random(20261215);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    std::size_t const length = random() % 24;
    while (text.size() < length) {
      std::size_t const pick = random() % (alphabet.size() - 2);
      text += pick == alphabet.size() - 3 ? std::string("中") : std::string(1, alphabet[pick]);
    }
    ASSERT_EQ(strip_ansi(text), pattern.remove_all(text)) << testing::PrintToString(text);
  }
  // Runs of bytes the stripper does not act on are passed eight at a time: runs of every length,
  // at every offset, between control bytes, line feeds and characters above 0x7f; the runs hold
  // control bytes it leaves alone, next to the ones it acts on.
  std::string const plain = "abcdefghijklmnopqrstuvwxyz0123456789 ~\t\x0b\x0e\x1c\x1f\x7f";
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    while (text.size() < 64) {
      std::size_t const pick = random() % (alphabet.size() - 2);
      text += pick == alphabet.size() - 3 ? std::string("中") : std::string(1, alphabet[pick]);
      for (std::size_t run = random() % 20; run > 0; --run) text += plain[random() % plain.size()];
    }
    ASSERT_EQ(strip_ansi(text), pattern.remove_all(text)) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace norvel::terminal
