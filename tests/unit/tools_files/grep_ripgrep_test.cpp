// grep_glob against ripgrep on a generated corpus: the same files and line numbers.
#include "builtin_tools/file_tools/grep_glob.hpp"
#include "unit/tools_files/temp_tree.hpp"

#define BOOST_PROCESS_USE_STD_FS
#include <boost/process.hpp>

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>

namespace norvel::tools {
namespace {

namespace bp = boost::process;
using nlohmann::json;
using norvel::test::TempTree;

using Hits = std::set<std::string>;  // "path:line"

// Words chosen so that no pattern below matches by accident.
constexpr char const* kWords[] = {"lorem", "ipsum", "dolor", "sit", "amet", "数据", "处理", "value",
                                  "count", "index", "テスト", "x1", "y22", "return", "if", "else"};

struct Corpus {
  TempTree tree;
  std::vector<std::string> files;

  // `plants` lines holding one of the tokens are spread over `seeded_files` of the files.
  Corpus(int file_count, int seeded_files, int plants, std::vector<std::string> const& tokens, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::vector<std::string>> lines(file_count);
    for (int f = 0; f < file_count; ++f) {
      int const depth = static_cast<int>(rng() % 4);
      std::string rel;
      for (int d = 0; d < depth; ++d) rel += "d" + std::to_string(rng() % 3) + "/";
      rel += "file" + std::to_string(f) + (f % 4 == 0 ? ".rs" : ".txt");
      files.push_back(rel);
      int const n = 5 + static_cast<int>(rng() % 60);
      for (int l = 0; l < n; ++l) {
        std::string line;
        int const words = static_cast<int>(rng() % 12);
        for (int w = 0; w < words; ++w) line += std::string(w ? " " : "") + kWords[rng() % std::size(kWords)];
        lines[f].push_back(line);
      }
    }
    for (int p = 0; p < plants; ++p) {
      auto& target = lines[rng() % seeded_files];
      auto& line = target[rng() % target.size()];
      line += " " + tokens[rng() % tokens.size()];
    }
    for (int f = 0; f < file_count; ++f) {
      std::string text;
      char const* eol = f % 5 == 0 ? "\r\n" : "\n";
      for (auto const& l : lines[f]) text += l + eol;
      tree.write(files[f], text);
    }
  }
};

Hits ripgrep(std::string const& pattern, std::string const& glob, std::string const& dir) {
  bp::ipstream out;
  std::vector<std::string> args{"--no-config", "--no-ignore", "--line-number", "--no-heading", "--with-filename"};
  if (!glob.empty()) args.insert(args.end(), {"--iglob", glob});
  // Run inside the folder so that globs with a "/" are taken relative to it, as ours are.
  args.insert(args.end(), {"-e", pattern, "."});
  bp::child rg(bp::search_path("rg"), bp::args(args), bp::std_out > out, bp::start_dir(dir));
  Hits hits;
  // "path:line:text"; the generated paths hold no colon.
  for (std::string line; std::getline(out, line);) {
    std::size_t const first = line.find(':');
    std::size_t const second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second != std::string::npos && line.rfind("./", 0) == 0)
      hits.insert(dir + line.substr(1, second - 1));
  }
  rg.wait();
  return hits;
}

// Block headers followed by "  L<n>: ..." lines; stops at the closing notice.
Hits ours(std::string const& output) {
  Hits hits;
  std::istringstream in(output);
  std::string current;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("⚠️", 0) == 0 || line.rfind("提示", 0) == 0) break;
    if (line.rfind("  L", 0) == 0) {
      hits.insert(current + ":" + line.substr(3, line.find(':') - 3));
    } else if (!line.empty() && line[0] == '/') {
      current = line;
    }
  }
  return hits;
}

std::string grep(std::string const& dir, std::string const& pattern, std::string const& glob, unsigned workers) {
  json args{{"path", dir}, {"regex", pattern}};
  if (!glob.empty()) args["file_pattern"] = glob;
  FileToolContext ctx;
  ctx.grep_workers = workers;
  auto r = grep_glob_execute(args, ctx);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : "";
}

TEST(GrepGlobAgainstRipgrep, SameFilesAndLinesWithinTheBudgets) {
  // At most 60 matching lines over at most 25 files: everything fits in the budgets.
  Corpus const corpus(300, 25, 60, {"needle", "foo123bar", "fn main", "alpha", "omega", "MiXeD"}, 7);
  std::string const dir = corpus.tree.str();
  struct Case {
    char const* pattern;
    char const* glob;
  } const cases[] = {
      {"needle", ""},           {"foo\\d+bar", ""}, {"\\bfn \\w+", ""}, {"alpha|omega", ""},
      {"(?i)mixed", ""},        {"needle", "*.rs"}, {"o\\w*a", "d1/**"}, {"^\\S+ \\S+ needle", ""},
      // Quantified and grouped pieces around the plain text the search scans for first.
      {"x?ome+ga", ""},         {"(?:alpha)?omega", ""}, {"ome{1}g?a\\b", ""}, {"[fF]oo1\\d*bar", ""},
  };
  for (auto const& c : cases) {
    Hits const expected = ripgrep(c.pattern, c.glob, dir);
    ASSERT_FALSE(expected.empty()) << c.pattern;
    EXPECT_EQ(ours(grep(dir, c.pattern, c.glob, 0)), expected) << c.pattern << " " << c.glob;
  }
}

TEST(GrepGlobAgainstRipgrep, BeyondTheBudgetsTheCountsStillAgree) {
  Corpus const corpus(400, 400, 900, {"common"}, 11);
  std::string const dir = corpus.tree.str();
  Hits const all = ripgrep("common", "", dir);
  std::set<std::string> matching_files;
  for (auto const& h : all) matching_files.insert(h.substr(0, h.rfind(':')));

  std::string const out = grep(dir, "common", "", 0);
  // Every shown line is a real match, and the notice counts every matching file.
  Hits const shown = ours(out);
  EXPECT_EQ(shown.size(), 100u);
  for (auto const& h : shown) EXPECT_TRUE(all.count(h)) << h;
  EXPECT_NE(out.find("个文件，100 行匹配；已耗尽 100 行预算") , std::string::npos) << out.substr(out.size() - 400);
  EXPECT_NE(out.find("/ " + std::to_string(matching_files.size()) + " 个文件"), std::string::npos);
  // The same output whatever the number of threads.
  EXPECT_EQ(grep(dir, "common", "", 1), out);
  EXPECT_EQ(grep(dir, "common", "", 5), out);
}

}  // namespace
}  // namespace norvel::tools
