// The edited file's lines kept as views into the text as read: the search where they stand and the
// pieces they are written from, against the same lines joined into a plain copy.
#include "builtin_tools/edit/detail/exact_search.hpp"
#include "builtin_tools/edit/detail/file_lines.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace norvel::tools::detail {
namespace {

std::string join(std::vector<std::string> const& lines, std::string const& separator) {
  std::string out;
  for (std::size_t k = 0; k < lines.size(); ++k) out += (k ? separator : "") + lines[k];
  return out;
}

std::vector<std::string> as_strings(std::span<std::string_view const> lines) {
  return {lines.begin(), lines.end()};
}

TEST(FileLines, SplitsAtLineFeedsAndDropsTheCarriageReturnsBeforeThem) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
    std::size_t crlf, lf;
  };
  Case const cases[] = {
      {"", {""}, 0, 0},
      {"a\nb\n", {"a", "b", ""}, 0, 2},
      {"a\r\nb\r\r\nc\rd\r", {"a", "b", "c\rd"}, 2, 0},
      {"\n\r\n", {"", "", ""}, 1, 1},
  };
  for (auto const& c : cases) {
    FileLines const lines(c.text);
    EXPECT_EQ(as_strings(lines.lines()), c.lines) << c.text;
    EXPECT_EQ(lines.crlf_breaks(), c.crlf) << c.text;
    EXPECT_EQ(lines.lf_breaks(), c.lf) << c.text;
  }
}

TEST(FileLines, UntouchedStretchesAreWrittenStraightFromTheText) {
  std::string const text = "one\ntwo\nthree\nfour\n";
  FileLines lines(text);
  EXPECT_EQ(lines.joined("\n"), (std::vector<std::string_view>{text}));
  lines.replace(1, 2, {"2", "3", "3b"});
  auto const pieces = lines.joined("\n");
  EXPECT_EQ(concatenate(pieces), "one\n2\n3\n3b\nfour\n");
  // The stretches before and after the edit are the text's own bytes.
  EXPECT_EQ(pieces.front().data(), text.data());
  EXPECT_EQ(pieces.back().data(), text.data() + text.find("four"));
  EXPECT_FALSE(same_text(pieces, text));
  EXPECT_TRUE(same_text(FileLines(text).joined("\n"), text));
}

// Lines from a few short words, so that a search text often occurs more than once, and breaks of
// every kind, so that runs end at many places.
std::string random_text(std::mt19937& rng, std::size_t lines) {
  static char const* const words[] = {"a", "b", "ab", "ba", "", "a b", "\xE6\x96\x87"};
  static char const* const breaks[] = {"\n", "\n", "\r\n", "\r\r\n"};
  std::string text;
  for (std::size_t k = 0; k < lines; ++k) {
    text += words[rng() % std::size(words)];
    if (k + 1 < lines || rng() % 2) text += breaks[rng() % std::size(breaks)];
  }
  return text;
}

TEST(FileLines, AFileOfMegabytesIsSplitEditedAndJoinedAsASmallOne) {
  // Short lines, so the lines outgrow the room first set aside for them several times over.
  std::vector<std::string> model;
  for (int i = 0; i < 400'000; ++i) model.push_back("l" + std::to_string(i));
  std::string const text = join(model, "\n");
  FileLines lines(text);
  ASSERT_EQ(lines.size(), model.size());
  EXPECT_EQ(lines[123'456], "l123456");
  std::vector<std::string> with(150'000, "added");
  model.erase(model.begin() + 1000, model.begin() + 1010);
  model.insert(model.begin() + 1000, with.begin(), with.end());
  lines.replace(1000, 10, with);
  ASSERT_EQ(as_strings(lines.lines()), model);
  EXPECT_EQ(concatenate(lines.joined("\n")), join(model, "\n"));
}

TEST(FileLines, SearchInPlaceAndPiecesAgreeWithAJoinedCopyAfterAnyEdits) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 3000; ++round) {
    // Mostly a few lines; now and then more stretches than the search stitches together.
    std::size_t const count = round % 10 == 0 ? 150 : 1 + rng() % 12;
    std::string const text = random_text(rng, count);
    FileLines lines(text);
    std::vector<std::string> model = as_strings(lines.lines());
    for (int edit = static_cast<int>(rng() % 4); edit > 0 && !model.empty(); --edit) {
      std::size_t const first = rng() % (model.size() + 1);
      std::size_t const removed = rng() % (model.size() - first + 1);
      std::vector<std::string> with;
      for (std::size_t k = rng() % 3; k > 0; --k) with.push_back(model[rng() % model.size()] + (rng() % 3 ? "" : "a"));
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(first),
                  model.begin() + static_cast<std::ptrdiff_t>(first + removed));
      model.insert(model.begin() + static_cast<std::ptrdiff_t>(first), with.begin(), with.end());
      lines.replace(first, removed, with);
    }
    ASSERT_EQ(as_strings(lines.lines()), model) << "round " << round;
    for (std::string const separator : {"\n", "\r\n"})
      ASSERT_EQ(concatenate(lines.joined(separator)), join(model, separator)) << "round " << round;

    std::vector<std::string_view> const plain(model.begin(), model.end());
    std::string const joined = join(model, "\n");
    for (int search = 0; search < 6; ++search) {
      // A piece of the joined lines, so that it is found, or now and then one that may not be.
      std::string needle;
      if (!joined.empty() && search % 3 != 2) {
        std::size_t const from = rng() % joined.size();
        needle = joined.substr(from, 1 + rng() % std::min<std::size_t>(8, joined.size() - from));
      } else {
        needle = random_text(rng, 1 + rng() % 3);
        while (!needle.empty() && needle.back() == '\n') needle.pop_back();
      }
      std::size_t const we = rng() % (model.size() + 2);
      std::size_t const ws = rng() % (std::min(model.size(), we) + 1);
      ASSERT_EQ(find_exact(lines, needle, ws, we), find_exact(plain, needle, ws, we))
          << "round " << round << " search '" << needle << "' in [" << ws << ", " << we << ")";
    }
  }
}

}  // namespace
}  // namespace norvel::tools::detail
