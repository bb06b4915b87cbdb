#include "ht_integration/pty_backend/shell_protocol.hpp"

#include <gtest/gtest.h>

namespace norvel::terminal {
namespace {

struct Scanned {
  std::string data;
  std::vector<ShellMark> marks;
  std::size_t first_mark_at = std::string::npos;  // in `data`
  PromptMarkScanner::Piece::Last last = PromptMarkScanner::Piece::Last::none;
};

Scanned scan(std::vector<std::string> const& pieces, std::string nonce = "n0nce") {
  PromptMarkScanner scanner(std::move(nonce));
  Scanned out;
  for (auto const& p : pieces) {
    auto piece = scanner.feed(p, out.data);
    if (out.first_mark_at == std::string::npos) out.first_mark_at = piece.first_mark_at;
    if (piece.last != PromptMarkScanner::Piece::Last::none) out.last = piece.last;
    out.marks.insert(out.marks.end(), piece.marks.begin(), piece.marks.end());
  }
  out.data += scanner.finish();
  return out;
}

TEST(PromptMarkScanner, FindsAMarkHoweverTheStreamIsCut) {
  std::string const stream = "before\x1b[1m" + prompt_mark_bytes("n0nce", {148, true}) + "after";
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    auto const got = scan({stream.substr(0, cut), stream.substr(cut)});
    EXPECT_EQ(got.data, "before\x1b[1mafter") << cut;
    EXPECT_EQ(got.marks, (std::vector<ShellMark>{{148, true}})) << cut;
    EXPECT_EQ(got.first_mark_at, 10u) << cut;
  }
}

TEST(PromptMarkScanner, TellsWhereTheShellStartedTheLineItRead) {
  using Last = PromptMarkScanner::Piece::Last;
  std::string const start = start_mark_bytes("n0nce");
  std::string const prompt = prompt_mark_bytes("n0nce", {0, false});
  std::string const stream = "typed\r\n" + start + "out\n" + prompt + "x" + start;
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    auto const got = scan({stream.substr(0, cut), stream.substr(cut)});
    EXPECT_EQ(got.data, "typed\r\nout\nx") << cut;
    EXPECT_EQ(got.first_mark_at, 7u) << cut;
    EXPECT_EQ(got.marks, (std::vector<ShellMark>{{0, false}})) << cut << ": a start is no prompt";
    EXPECT_EQ(got.last, Last::start) << cut;
  }
  EXPECT_EQ(scan({stream.substr(0, stream.size() - 1)}).last, Last::prompt) << "a cut mark is not seen yet";
  EXPECT_EQ(scan({"a" + start_mark_bytes("other") + "b"}).last, Last::none);
}

TEST(PromptMarkScanner, LeavesEverythingElseAlone) {
  std::string const intro = "\x1b]6973;n0nce;";
  std::vector<std::string> const untouched = {
      prompt_mark_bytes("other", {0, false}),  // another session's nonce
      intro + "x;\x07",                        // not a status
      intro + "1;2\x07",                       // not a stopped flag
      intro + "runs\x07",                      // not a start
      intro + std::string(40, '1'),            // never ends
      "\x1b]0;title\x07\x1b",                  // a title, and an escape at the very end
  };
  for (auto const& text : untouched) {
    auto const got = scan({text});
    EXPECT_EQ(got.data, text);
    EXPECT_TRUE(got.marks.empty());
  }
  auto const two = scan({prompt_mark_bytes("n0nce", {0, false}) + prompt_mark_bytes("n0nce", {1, false})});
  EXPECT_EQ(two.data, "");
  EXPECT_EQ(two.marks, (std::vector<ShellMark>{{0, false}, {1, false}}));
}

TEST(TypedCommand, CarriesNoByteTheTerminalWouldActOn) {
  std::string const command = "cat <<EOF\n\tindented\r\n\x1a\x03\x7f\nEOF\n";
  // Short enough to be one program argument, and too long for that.
  for (std::size_t filler : {9000u, 40000u}) {
    std::string const typed = typed_command(command + std::string(filler, 'x'));
    EXPECT_TRUE(typed.starts_with("__norvel_cmd=$(base64 -d <<'__NORVEL_CMD__'\n")) << typed.substr(0, 80);
    EXPECT_TRUE(typed.find("\n__NORVEL_CMD__\n); ") != std::string::npos);
    EXPECT_EQ(typed.find("\"$BASH\" -c") != std::string::npos, filler < 32768) << filler;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < typed.size(); ++i) {
      unsigned char const c = static_cast<unsigned char>(typed[i]);
      ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "byte " << int(c) << " at " << i;
      if (c == '\n') {
        ASSERT_LE(i - line_start, 80u) << "a line the terminal could cut";
        line_start = i + 1;
      }
    }
    EXPECT_EQ(line_start, typed.size()) << "it ends with Enter";
  }
}

}  // namespace
}  // namespace norvel::terminal
