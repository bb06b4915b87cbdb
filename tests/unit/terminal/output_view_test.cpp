// Views and tails read through an output's index against the same cut made of the whole text,
// for outputs of every shape; how little of a large file a view reads; and the saved index.
#include "ht_integration/detail/text_lines.hpp"
#include "ht_integration/output_files.hpp"
#include "ht_integration/output_index.hpp"
#include "ht_integration/output_view.hpp"
#include "unit/terminal/support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

namespace norvel::terminal {
namespace {

// The view as it is made of the whole text: its lines, the window, the keyword, the selection.
OutputView whole_text_view(std::string const& text, ViewRange const& range, std::optional<std::string> const& keyword,
                           std::size_t budget) {
  // The default view is the answer both for an empty text and for a range that starts past the
  // last line.
  OutputView view;
  auto const all = detail::split_lines(text);
  if (all.empty()) return view;
  // The first lines joined again and split again, as the viewer has always cut them.
  std::string joined;
  // Lines beyond kMaxViewLines are out of reach of any range or keyword, since the window is taken
  // from this shortened list.
  for (std::size_t i = 0; i < std::min<std::size_t>(all.size(), kMaxViewLines); ++i) {
    if (i) joined += '\n';
    joined += all[i];
  }
  // Joining puts no line feed after the last line, so an empty last line vanishes in the second
  // split: "a\n\n" is two lines, is joined as "a\n", and comes back as one.
  auto const lines = detail::split_lines(joined);
  std::uint64_t first = 1, last = lines.size();
  if (range.kind == ViewRange::Kind::Lines) {
    first = range.start;
    // Only the end is clamped. For 2-5 on three lines the window is 2 to 3, two lines; for
    // 1000-1010 the start stays past the end and the check below returns the empty view.
    last = std::min<std::uint64_t>(range.end, lines.size());
  }
  if (first > last) return view;
  view.first = first;
  view.last = last;
  view.window_count = last - first + 1;
  std::vector<NumberedLine> window;
  for (std::uint64_t i = first; i <= last; ++i)
    if (!keyword || lines[i - 1].find(*keyword) != std::string_view::npos) window.push_back({i, lines[i - 1]});
  // Counted before the budget cuts anything, so it can exceed the number of lines shown. Without a
  // keyword it stays unset, which is different from no match.
  if (keyword) view.matched = window.size();
  // Head, tail and line ranges share the code above; the flag given here decides whether the
  // budget is filled from the window's end or its start.
  view.selected = select_output_lines(window, range.kind == ViewRange::Kind::Tail, budget, kMaxTakenLines);
  return view;
}

void expect_same(OutputView const& got, OutputView const& want) {
  EXPECT_EQ(got.first, want.first);
  EXPECT_EQ(got.last, want.last);
  EXPECT_EQ(got.window_count, want.window_count);
  EXPECT_EQ(got.matched, want.matched);
  EXPECT_EQ(got.selected.chars, want.selected.chars);
  EXPECT_EQ(got.selected.truncated, want.selected.truncated);
  // The sizes must agree before the loop indexes both lists. A failed ASSERT leaves this helper
  // only, and the calling test goes on to its next combination.
  ASSERT_EQ(got.selected.lines.size(), want.selected.lines.size());
  for (std::size_t i = 0; i < want.selected.lines.size(); ++i) {
    EXPECT_EQ(got.selected.lines[i].number, want.selected.lines[i].number) << "line " << i;
    EXPECT_EQ(got.selected.lines[i].text, want.selected.lines[i].text) << "line " << i;
  }
}

struct Shape {
  std::string name;
  std::string text;
};

std::vector<Shape> shapes() {
  std::vector<Shape> out = {
      {"empty", ""},
      {"one letter", "a"},
      {"one line", "a\n"},
      {"an empty last line", "a\n\n"},
      {"only line feeds", "\n\n\n"},
      {"carriage returns", "a\r\nb\r\n\r\nc\r"},
      {"wide characters", "é漢字😀\n漢\n😀😀😀"},
  };
  std::string many;
  // Each seventh line carries wide characters, so byte offsets and character counts drift apart
  // along the file.
  for (int i = 1; i <= 12000; ++i) many += fmt::format("line {} {}\n", i, i % 7 == 0 ? "漢字" : "");
  out.push_back({"many lines across blocks", many});
  out.push_back({"one long line", std::string(100'000, 'x') + "\nend"});
  std::string wide_long;
  // These are 120'000 bytes in three-byte characters after the 6 bytes of "first\n". 65'536 - 6
  // leaves a remainder of 1 when divided by 3, so a 64 KiB boundary counted from the file's start
  // falls inside a character.
  for (int i = 0; i < 40'000; ++i) wide_long += "漢";
  out.push_back({"a long line of wide characters", "first\n" + wide_long + "\r\nlast\n"});
  // A keyword that a block boundary of the reading cuts in two, inside a long line.
  std::string spanning = std::string(65'536 - 3, 'y') + "needle" + std::string(70'000, 'y') + "\n";
  out.push_back({"a keyword across a read", "before\n" + spanning + "after needle\n"});
  // Empty lines cost no characters, so here a limit on the number of lines has to stop the
  // selection, as the budget never would.
  std::string empties(25'000, '\n');
  out.push_back({"more empty lines than a view takes", "top\n" + empties + "bottom\n"});
  return out;
}

std::vector<std::pair<std::string, ViewRange>> ranges() {
  // The ranges lie inside, across and past the ends of the shapes: 11990-20000 runs over the end
  // of the 12000 lines, and 30000-40000 is beyond the longest shape, which has 25'002.
  return {{"tail", {ViewRange::Kind::Tail}},
          {"head", {ViewRange::Kind::Head}},
          {"1-1", {ViewRange::Kind::Lines, 1, 1}},
          {"2-5", {ViewRange::Kind::Lines, 2, 5}},
          {"3-3", {ViewRange::Kind::Lines, 3, 3}},
          {"1000-1010", {ViewRange::Kind::Lines, 1000, 1010}},
          {"11990-20000", {ViewRange::Kind::Lines, 11990, 20000}},
          {"30000-40000", {ViewRange::Kind::Lines, 30000, 40000}}};
}

// The writer's index, fed in pieces of every size, is the one a pass over the file makes.
OutputIndex written_in_pieces(std::string const& text, std::mt19937& random) {
  OutputIndex index;
  std::size_t at = 0;
  while (at < text.size()) {
    // Sizes from 1 to 9000 bytes let a piece end inside a character or between "\r" and "\n", so
    // the index has to carry such a state from one add() to the next.
    std::size_t const size = std::min<std::size_t>(text.size() - at, 1 + random() % 9000);
    index.add(std::string_view(text).substr(at, size));
    at += size;
  }
  return index;
}

TEST(OutputView, EveryWindowOfEveryShapeIsWhatTheWholeTextGives) {
  test::TempFolder dir;
  // One generator serves all shapes, so each is cut differently, and the fixed seed gives the same
  // cuts on each run.
  std::mt19937 random(7);
  std::vector<std::optional<std::string>> const keywords = {std::nullopt, "line 1", "漢字", "needle"};
  for (auto const& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    auto const file = dir.path() / "out.txt";
    test::write_file(file, shape.text);
    auto scanned = index_file(file);
    ASSERT_TRUE(scanned) << scanned.error().message;
    EXPECT_EQ(*scanned, written_in_pieces(shape.text, random));
    EXPECT_EQ(scanned->counts().lines(), count_file_lines(shape.text));
    std::uint64_t chars = 0;
    // The index counts characters without line ends, the same measure the budgets and limits use.
    for (auto line : detail::split_lines(shape.text)) chars += detail::char_count(line);
    EXPECT_EQ(scanned->counts().chars, chars);
    auto from_file = OutputSource::of_file(file, *scanned);
    ASSERT_TRUE(from_file);
    auto const in_memory = OutputSource::of_text(shape.text);
    for (auto const& [range_name, range] : ranges())
      for (auto const& keyword : keywords)
        for (std::size_t const budget : {std::size_t{5000}, std::size_t{7}}) {
          SCOPED_TRACE(fmt::format("{} keyword={} budget={}", range_name, keyword.value_or("-"), budget));
          auto const want = whole_text_view(shape.text, range, keyword, budget);
          // The file and the memory source must both match the same expected view, which tells a
          // fault in reading from one in selecting.
          for (OutputSource const* source : std::vector<OutputSource const*>{&*from_file, &in_memory}) {
            auto got = view_output(*source, range, keyword, budget);
            ASSERT_TRUE(got) << got.error().message;
            expect_same(*got, want);
          }
        }
    for (std::size_t const limit : {std::size_t{5000}, std::size_t{10}}) {
      SCOPED_TRACE(fmt::format("tail of {}", limit));
      auto got = output_tail(*from_file, limit);
      ASSERT_TRUE(got);
      auto want = truncate_output_tail(shape.text, limit);
      EXPECT_EQ(got->total_lines, want.total_lines);
      // output_tail stops at kMaxTakenLines while truncate_output_tail goes by characters alone.
      // The shape with 25'000 empty lines holds just 9 characters, "top" and "bottom", and fits
      // even a limit of 10 by that measure, so beyond the line cap the texts may differ and only
      // the flag is checked.
      if (detail::split_lines(shape.text).size() <= kMaxTakenLines) {
        EXPECT_EQ(got->text, want.text);
        EXPECT_EQ(got->kept_chars, want.kept_chars);
        EXPECT_EQ(got->truncated, want.truncated);
      } else {
        EXPECT_TRUE(got->truncated) << "more lines than a tail takes";
      }
    }
  }
}

// Bytes this process has read so far (read and pread, whatever from).
std::uint64_t bytes_read() {
  // Linux lists these counters as pairs of a name and a number. The count grows over the life of
  // the process, so callers take the difference of two readings; if the file cannot be opened the
  // result is 0.
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

TEST(OutputView, AViewOfALargeFileReadsOnlyWhatItShows) {
  test::TempFolder dir;
  auto const file = dir.path() / "big.txt";
  OutputIndex index;
  {
    std::ofstream out(file, std::ios::binary);
    std::string block;
    for (int i = 1; i <= 1'000'000; ++i) {
      block += fmt::format("line {} of a long output\n", i);
      // The second condition writes out the last, partly filled block; without it both the file
      // and the index would lack the final lines. Feeding the index here also spares a scan of the
      // file.
      if (block.size() > (1 << 20) || i == 1'000'000) {
        out << block;
        index.add(block);
        block.clear();
      }
    }
  }
  // The file has to dwarf the 512 KiB allowed below, or a view that read all of it could pass.
  ASSERT_GT(index.counts().bytes, 24u << 20);
  auto source = OutputSource::of_file(file, index);
  ASSERT_TRUE(source);
  struct Case {
    char const* name;
    ViewRange range;
    std::optional<std::string> keyword;
    std::uint64_t first_shown;
  };
  for (Case const& c : {Case{"lines 1-2", {ViewRange::Kind::Lines, 1, 2}, std::nullopt, 1},
                        Case{"two lines in the middle", {ViewRange::Kind::Lines, 654321, 654322}, std::nullopt, 654321},
                        Case{"tail", {ViewRange::Kind::Tail}, std::nullopt, 0},
                        Case{"head", {ViewRange::Kind::Head}, std::nullopt, 1},
                        Case{"a keyword in a narrow range", {ViewRange::Kind::Lines, 900000, 900100}, "line 9000", 900000}}) {
    SCOPED_TRACE(c.name);
    std::uint64_t const before = bytes_read();
    auto got = view_output(*source, c.range, c.keyword, 5000);
    // Taken right after the view, before the checks. Reading the counter adds a few bytes of its
    // own, which the wide limit absorbs.
    std::uint64_t const read = bytes_read() - before;
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_FALSE(got->selected.lines.empty());
    // The line at the end a tail begins with, or the first one a window shows.
    auto const& whole = c.first_shown > 0 ? got->selected.lines.front() : got->selected.lines.back();
    // A zero in first_shown stands for the tail, whose first line may be a marked piece. Its last
    // line is whole and must be the file's last.
    if (c.first_shown > 0) {
      EXPECT_EQ(whole.number, c.first_shown);
    } else {
      EXPECT_EQ(whole.number, 1'000'000u);
    }
    EXPECT_EQ(whole.text, fmt::format("line {} of a long output", whole.number));
    EXPECT_LT(read, 512u << 10) << "read " << read << " bytes of " << index.counts().bytes;
  }
  // The plain tail is held to the same limit, although it reports the total: the million lines
  // come from the index and not from reading.
  std::uint64_t const before = bytes_read();
  auto tail = output_tail(*source, 5000);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->total_lines, 1'000'000u);
  EXPECT_TRUE(tail->text.ends_with("line 1000000 of a long output"));
  EXPECT_LT(bytes_read() - before, 512u << 10);
}

TEST(OutputIndex, ASavedIndexIsTakenOnlyForTheFileItWasMadeFor) {
  OutputIndex index;
  std::string text;
  for (int i = 0; i < 20000; ++i) text += fmt::format("{}\r\n", i);
  index.add(text);
  // No file is involved: 1234 is a stamp kept with the index, and parse() must be given the same
  // stamp and the same size. Either one differing is enough for it to return nothing, as is saved
  // text that is incomplete or of another kind.
  std::string const saved = index.serialize(1234);
  auto const back = OutputIndex::parse(saved, text.size(), 1234);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, index);
  EXPECT_FALSE(OutputIndex::parse(saved, text.size() + 1, 1234)) << "the file grew";
  EXPECT_FALSE(OutputIndex::parse(saved, text.size(), 1235)) << "the file was written again";
  EXPECT_FALSE(OutputIndex::parse(saved.substr(0, saved.size() / 2), text.size(), 1234)) << "cut short";
  EXPECT_FALSE(OutputIndex::parse("something else", text.size(), 1234));
}

}  // namespace
}  // namespace norvel::terminal
