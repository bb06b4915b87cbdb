#include "builtin_tools/edit/fuzzy_match.hpp"

#include <gtest/gtest.h>

#include <random>

namespace norvel::tools {
namespace {

TEST(BlockSimilarity, Scores) {
  struct Case {
    std::string candidate, search;
    double expected;
  };
  Case const cases[] = {
      {"abc", "", 0.0},
      {"", "abc", 0.0},
      // Typography, indentation and line breaks alone make no difference.
      {"say \xE2\x80\x9Chi\xE2\x80\x9D \xE2\x80\x94 it\xE2\x80\x99s\xC2\xA0ok\xE2\x80\xA6", "say \"hi\" - it's ok...", 1.0},
      {"    if (x) {\n\t\treturn 1;\n    }", "if (x) {\nreturn 1;\n}", 1.0},
      {"abcd", "abce", 1.0 / 3.0},  // {abc, bcd} against {abc, bce}
      {"ab", "ac", 0.2},            // {ab, a, b} against {ac, a, c}
      // 20 of 100 bytes is under the ratio limit: half the ratio, although the sets are equal.
      {std::string(100, 'x'), std::string(20, 'x'), 0.1},
      // 45 of 100 bytes is not: the sets ({xxx} both) decide.
      {std::string(100, 'x'), std::string(45, 'x'), 1.0},
  };
  for (auto const& c : cases)
    EXPECT_DOUBLE_EQ(block_similarity(c.candidate, c.search), c.expected) << c.candidate << " / " << c.search;
}

TEST(FindBestMatch, ExactOccurrenceTakesTheWholeLine) {
  std::vector<std::string> const lines{"one", "foo bar baz", "bar", ""};
  auto const m = find_best_match(lines, "bar", 0, lines.size());
  EXPECT_EQ(m.score, 1.0);
  EXPECT_EQ(m.place, 1);  // the first occurrence, inside a line
  EXPECT_EQ(m.text, "foo bar baz");

  auto const two = find_best_match(lines, "bar baz\nbar\n", 0, lines.size());
  EXPECT_EQ(two.place, 1);
  EXPECT_EQ(two.text, "foo bar baz\nbar");  // a trailing LF adds no line
}

TEST(FindBestMatch, FuzzyScanVisitsFromTheMiddle) {
  // Equal scores at the same distance from the middle (2): the one below it, visited first, wins.
  std::vector<std::string> const tie{"qqqq", "abcx", "wwww", "abcy", "eeee"};
  auto const m = find_best_match(tie, "abcd", 0, tie.size());
  EXPECT_EQ(m.place, 3);
  EXPECT_DOUBLE_EQ(m.score, 1.0 / 3.0);
  EXPECT_EQ(m.text, "abcy");

  // 0.96 in the middle ends the scan, although line 0 would score 1.0 after normalisation.
  std::string const body = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWX";
  std::vector<std::string> const early{"\xE2\x80\x9C" + body, "----", "\"" + body.substr(0, 49) + "Z",
                                       "....", "____"};
  auto const e = find_best_match(early, "\"" + body, 0, early.size());
  EXPECT_EQ(e.place, 2);
  EXPECT_DOUBLE_EQ(e.score, 48.0 / 50.0);
}

TEST(FindBestMatch, NoPlaceWhenEveryCandidateRunsPastTheEnd) {
  std::vector<std::string> const lines{"a", "b"};
  auto const m = find_best_match(lines, "x\ny\nz", 0, 2);
  EXPECT_EQ(m.place, -1);
  EXPECT_EQ(m.score, 0.0);
  EXPECT_EQ(m.text, "");
}

// The scan as written out plainly: each candidate scored on its own, in visiting order.
MatchResult scan_one_by_one(std::vector<std::string> const& lines, std::string const& search,
                            size_t ws, size_t we) {
  MatchResult best;
  size_t const n = lines.size();
  // Pieces between line breaks; an empty last piece is no line.
  size_t c = 1;
  for (char ch : search) c += ch == '\n';
  if (search.empty() || search.back() == '\n') --c;
  auto const joined = [&](size_t p) {
    std::string t;
    for (size_t k = 0; k < c; ++k) t += (k ? "\n" : "") + lines[p + k];
    return t;
  };
  size_t const mid = (ws + we) / 2;
  long long down = static_cast<long long>(mid), up = static_cast<long long>(mid) + 1;
  long long const up_last = we >= c ? static_cast<long long>(we - c) : 0;
  bool take_down = true;
  while (down >= static_cast<long long>(ws) || up <= up_last) {
    long long p;
    if ((take_down && down >= static_cast<long long>(ws)) || up > up_last) {
      p = down--;
    } else {
      p = up++;
    }
    take_down = !take_down;
    if (static_cast<size_t>(p) + c > n) continue;
    double const s = block_similarity(joined(static_cast<size_t>(p)), search);
    if (s > best.score) {
      best = {s, p, joined(static_cast<size_t>(p))};
    }
    if (s >= 0.95) return {s, p, joined(static_cast<size_t>(p))};
  }
  return best;
}

TEST(FindBestMatch, FuzzyScanAgreesWithScoringEachCandidate) {
  // Pieces chosen so that typography, blank lines, repeated trigrams and short texts all occur.
  std::vector<std::string> const pieces{"", " ", "\t", "abc", "abd", "x", "ab", "foo bar",
                                        "foo  bar", "\xE2\x80\x9Cq\xE2\x80\x9D", "\"q\"", "zz z",
                                        "abcabc", "\xE6\x96\x87\xE5\xAD\x97", "bar foo",
                                        "a\xE2\x80\xA6" "b", "a...b", "\xE2\x80\x93", "x\xC2\xA0y",
                                        "\xE3\x80\x80", "it\xE2\x80\x99s", "it's"};
  std::mt19937 rng(12345);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> lines(1 + pick(12));
    for (auto& l : lines) {
      l = pieces[pick(pieces.size())];
      if (pick(3) == 0) l += " " + pieces[pick(pieces.size())];
    }
    std::string search;
    size_t const search_lines = 1 + pick(3);
    for (size_t k = 0; k < search_lines; ++k)
      search += (k ? "\n" : "") + pieces[pick(pieces.size())] + (pick(2) ? "" : "y");
    if (pick(4) == 0) search += "\n";
    if (search.empty()) continue;
    size_t const we = pick(lines.size() + 3);
    size_t const ws = pick(std::min(lines.size(), we) + 1);

    // Only the fuzzy step is compared: skip searches that occur verbatim in the window.
    std::string window;
    for (size_t j = ws; j < std::min(lines.size(), we); ++j) window += (j > ws ? "\n" : "") + lines[j];
    if (ws < std::min(lines.size(), we) && window.find(search) != std::string::npos) continue;

    auto const fast = find_best_match(lines, search, ws, we);
    auto const slow = scan_one_by_one(lines, search, ws, we);
    ASSERT_EQ(fast.place, slow.place) << "round " << round;
    ASSERT_EQ(fast.score, slow.score) << "round " << round;
    ASSERT_EQ(fast.text, slow.text) << "round " << round;
  }
}

TEST(FindBestMatch, AWindowOfMegabytesIsScannedAsAFewLinesAre) {
  // Some twenty thousand lines: the stream the scan builds runs to megabytes.
  std::vector<std::string> lines;
  for (int i = 0; i < 20'000; ++i)
    lines.push_back(std::string(4 * (1 + i % 3), ' ') + "auto v" + std::to_string(i) + " = f(a" +
                    std::to_string(i % 97) + ", b" + std::to_string(i % 13) + ");");
  std::string search;
  for (int i = 6000; i < 6003; ++i) {
    std::string line = lines[static_cast<size_t>(i)];
    line.replace(line.find("f("), 2, "g(");
    search += line + "\n";
  }
  auto const fast = find_best_match(lines, search, 0, lines.size());
  auto const slow = scan_one_by_one(lines, search, 0, lines.size());
  EXPECT_EQ(fast.place, 6000);
  EXPECT_EQ(fast.place, slow.place);
  EXPECT_EQ(fast.score, slow.score);
  EXPECT_EQ(fast.text, slow.text);
}

}  // namespace
}  // namespace norvel::tools
