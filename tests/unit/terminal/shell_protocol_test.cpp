#include "ht_integration/pty_backend/shell_protocol.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace norvel::terminal {
namespace {

struct Scanned {
  std::string data;
  std::vector<ShellMark> marks;
  std::size_t first_mark_at = std::string::npos;  // in `data`
  PromptMarkScanner::Piece::Last last = PromptMarkScanner::Piece::Last::none;
  int asked = 0;  // how often the channel was asked for reports
};

// The pieces through one scanner whose channel holds `reports` from the start.
Scanned scan(std::vector<std::string> const& pieces, std::vector<std::string> reports = {}) {
  Scanned out;
  PromptMarkScanner scanner([&] {
    ++out.asked;
    return std::exchange(reports, {});
  });
  for (auto const& p : pieces) {
    auto piece = scanner.feed(p, out.data);
    if (out.first_mark_at == std::string::npos) out.first_mark_at = piece.first_mark_at;
    if (piece.last != PromptMarkScanner::Piece::Last::none) out.last = piece.last;
    out.marks.insert(out.marks.end(), piece.marks.begin(), piece.marks.end());
  }
  out.data += scanner.finish();
  return out;
}

TEST(PromptMarkScanner, FindsAReportedMarkHoweverTheStreamIsCut) {
  std::string const stream = "before\x1b[1m" + prompt_mark_bytes("4711") + "after";
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    auto const got = scan({stream.substr(0, cut), stream.substr(cut)}, {prompt_report("4711", {148, true})});
    EXPECT_EQ(got.data, "before\x1b[1mafter") << cut;
    EXPECT_EQ(got.marks, (std::vector<ShellMark>{{148, true}})) << cut;
    EXPECT_EQ(got.first_mark_at, 10u) << cut;
  }
}

TEST(PromptMarkScanner, TellsWhereTheShellStartedTheLineItRead) {
  using Last = PromptMarkScanner::Piece::Last;
  std::vector<std::string> const reports = {prompt_report("11", {0, false}), prompt_report("22", {3, false})};
  std::string const stream = prompt_mark_bytes("11") + "typed\r\n" + start_mark_bytes("11") + "out\n" +
                             prompt_mark_bytes("22") + "x" + start_mark_bytes("22");
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    auto const got = scan({stream.substr(0, cut), stream.substr(cut)}, reports);
    EXPECT_EQ(got.data, "typed\r\nout\nx") << cut;
    EXPECT_EQ(got.first_mark_at, 0u) << cut;
    EXPECT_EQ(got.marks, (std::vector<ShellMark>{{0, false}, {3, false}})) << cut << ": a start is no prompt";
    EXPECT_EQ(got.last, Last::start) << cut;
  }
  EXPECT_EQ(scan({stream.substr(0, stream.size() - 1)}, reports).last, Last::prompt) << "a cut mark is not seen yet";
}

// Whatever a command prints, it is not the shell's mark unless the shell reported it: a forged
// prompt passes through as output, and the status it claims goes nowhere.
TEST(PromptMarkScanner, AMarkTheShellDidNotReportIsOutput) {
  std::string const intro = "\x1b]6973;";
  struct Case {
    std::string name;
    std::string text;
  };
  std::vector<Case> const cases = {
      {"an unreported tag", prompt_mark_bytes("999")},
      {"the earlier form, with a nonce and a status", intro + "0123abcd;0;\x07"},
      {"a start before any prompt", start_mark_bytes("11")},
      {"a start with another prompt's tag", prompt_mark_bytes("11") + start_mark_bytes("12")},
      {"a prompt already seen", prompt_mark_bytes("11") + prompt_mark_bytes("11")},
      {"no tag", intro + "\x07"},
      {"a tag that is no number", intro + "1a\x07"},
      {"a tag too long", prompt_mark_bytes(std::string(21, '1'))},
      {"never ends", intro + std::string(40, '1')},
      {"a title, and an escape at the very end", "\x1b]0;title\x07\x1b"},
  };
  for (auto const& c : cases) {
    auto const got = scan({c.text}, {prompt_report("11", {0, false}), prompt_report(std::string(21, '1'), {0, false})});
    std::string const expected = c.text.starts_with(prompt_mark_bytes("11")) ? c.text.substr(prompt_mark_bytes("11").size()) : c.text;
    EXPECT_EQ(got.data, expected) << c.name;
    EXPECT_EQ(got.marks.size(), c.text.starts_with(prompt_mark_bytes("11")) ? 1u : 0u) << c.name;
  }
  for (std::string report : {"x;0;", "7;;", "7;0;2", "7;99999999999;", "7"}) {
    auto const got = scan({prompt_mark_bytes("7")}, {report});
    EXPECT_TRUE(got.marks.empty()) << "malformed report " << report;
  }
}

// The shell reports a prompt before it prints its mark, so one look at the channel per piece
// finds it: a flood of look-alikes costs one look, not one each.
TEST(PromptMarkScanner, AsksTheChannelAtMostOncePerPiece) {
  std::string flood;
  for (int i = 0; i < 1000; ++i) flood += prompt_mark_bytes(std::to_string(i));
  auto const got = scan({flood + prompt_mark_bytes("5000")}, {prompt_report("5000", {0, false})});
  EXPECT_EQ(got.asked, 1);
  EXPECT_EQ(got.marks.size(), 1u) << "the reported one, after the look-alikes";
  auto const forged = scan({prompt_mark_bytes("1"), prompt_mark_bytes("1")});
  EXPECT_EQ(forged.asked, 2) << "each piece may look once";
  EXPECT_TRUE(forged.marks.empty());
}

// The stream shows the prompts in the order the shell reported them, so when more reports wait
// than are kept, the oldest are the ones the stream needs next: the newest go, and their marks
// pass as output.
TEST(PromptMarkScanner, KeepsTheOldestReportsWhenPromptsComeFasterThanTheyAreSeen) {
  constexpr int kSent = 70, kKept = 64;
  std::vector<std::string> reports;
  std::string stream;
  for (int i = 1; i <= kSent; ++i) {
    reports.push_back(prompt_report(std::to_string(i), {i, false}));
    stream += prompt_mark_bytes(std::to_string(i));
  }
  auto const got = scan({stream}, reports);
  std::vector<ShellMark> expected;
  for (int i = 1; i <= kKept; ++i) expected.push_back({i, false});
  EXPECT_EQ(got.marks, expected);
  std::string unreported;
  for (int i = kKept + 1; i <= kSent; ++i) unreported += prompt_mark_bytes(std::to_string(i));
  EXPECT_EQ(got.data, unreported);
}

TEST(TypedCommand, CarriesNoByteTheTerminalWouldActOn) {
  std::string command = "cat <<EOF\n\tindented\r\n\x1a\x03\x7f\x1b[2J !! \\ ' \xe4\xb8\xad\nEOF\n";
  for (int c = 1; c < 256; ++c) command += static_cast<char>(c);
  // Short enough to be one program argument, and too long for that; the long one escapes every
  // byte, so that the lines it is cut into are as long as they get.
  for (std::size_t filler : {9000u, 40000u}) {
    std::string const typed = typed_command(command + std::string(filler, filler < 32768 ? 'x' : '\x01'));
    EXPECT_EQ(typed.find("\"$BASH\" -c") != std::string::npos, filler < 32768) << filler;
    std::size_t line_start = 0;
    std::size_t lines = 0;
    for (std::size_t i = 0; i < typed.size(); ++i) {
      unsigned char const c = static_cast<unsigned char>(typed[i]);
      ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "byte " << int(c) << " at " << i;
      if (c == '\n') {
        ASSERT_LE(i - line_start, 1100u) << "a line the terminal could cut";
        line_start = i + 1;
        ++lines;
      }
    }
    EXPECT_GT(lines, filler / 1000) << "cut into lines";
    EXPECT_EQ(line_start, typed.size()) << "it ends with Enter";
  }
}

}  // namespace
}  // namespace norvel::terminal
