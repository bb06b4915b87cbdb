// grep_glob's walk: which folders are entered, which files count, and links that loop or leave.
#include "builtin_tools/file_tools/grep_glob.hpp"
#include "platform/resolved_files.hpp"
#include "unit/tools_files/temp_tree.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <set>
#include <sstream>
#include <vector>

namespace norvel::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using norvel::test::TempTree;

// The file lines of a content-search output (block headers) or of a name-search output.
std::multiset<std::string> listed_files(std::string const& out, std::string const& root) {
  // A multiset keeps a file that is listed twice visible. Match lines start with spaces and
  // notices with other text, so only path lines pass. The root is cut off and the slash after it
  // stays, as in /ok/hit.txt.
  std::multiset<std::string> files;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(root, 0) == 0) files.insert(line.substr(root.size()));
  return files;
}

std::string run(json args, FileToolContext const& ctx = {}) {
  auto r = grep_glob_execute(args, ctx);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : "";
}

class GrepGlobWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    // The files .env and ok/.dotfile show that the dot rule drops folders and not files. sub holds
    // nothing but skipped folders, so it adds no result.
    for (char const* f : {".git/hit.txt", "target/hit.txt", "node_modules/hit.txt", "sub/.hidden/hit.txt",
                          "sub/target/hit.txt", "sub/node_modules/x/hit.txt", ".env", "ok/hit.txt", "ok/.dotfile"})
      tree.write(f, "hit\n");
    tree.write("targets/hit.txt", "hit\n");  // only the exact names are skipped
    // The length of 10 is given because the text holds zero bytes; without it the string would end
    // after its first three bytes.
    tree.write("utf16.txt", std::string("\xFF\xFE" "h\0i\0t\0\n\0", 10));
    // The first four bytes are not valid UTF-8, yet a search on raw bytes would find the plain hit
    // after them.
    tree.write("gbk.txt", "\xD6\xD0\xCE\xC4 hit\n");
  }
  TempTree tree;
};

TEST_F(GrepGlobWalk, SkipsDotTargetAndNodeModulesFoldersBelowTheStart) {
  std::string const root = tree.str();
  EXPECT_EQ(listed_files(run({{"path", root}, {"regex", "hit"}}), root),
            (std::multiset<std::string>{"/.env", "/ok/.dotfile", "/ok/hit.txt", "/targets/hit.txt"}));
  // Files in other encodings drop out of the content search but are listed by name.
  EXPECT_EQ(listed_files(run({{"path", root}, {"file_pattern", "*"}}), root),
            (std::multiset<std::string>{"/.env", "/ok/.dotfile", "/ok/hit.txt", "/targets/hit.txt", "/utf16.txt",
                                        "/gbk.txt"}));
}

TEST_F(GrepGlobWalk, SkippedNamesAreSearchedWhenNamedAsThePath) {
  for (char const* dir : {".git", "target", "node_modules", "sub/.hidden"}) {
    std::string const path = (tree / dir).string();
    // The skip rule leaves the start itself alone, even for sub/.hidden, which a walk from the
    // root would pass over.
    EXPECT_EQ(listed_files(run({{"path", path}, {"regex", "hit"}}), path), std::multiset<std::string>{"/hit.txt"})
        << dir;
  }
}

TEST_F(GrepGlobWalk, GlobIsMatchedOnThePathBelowTheStart) {
  std::string const root = tree.str();
  EXPECT_EQ(listed_files(run({{"path", root}, {"regex", "hit"}, {"file_pattern", "ok/*"}}), root),
            (std::multiset<std::string>{"/ok/.dotfile", "/ok/hit.txt"}));
  // The start folder's own name is not part of the candidate.
  EXPECT_EQ(run({{"path", (tree / "ok").string()}, {"regex", "hit"}, {"file_pattern", "ok/*"}}), "未找到匹配结果");
}

TEST(GrepGlobLinks, ALinkCycleEndsQuicklyWithoutDuplicates) {
  TempTree tree;
  tree.write("a/file.txt", "hit\n");
  // The links make cycles: a/loop goes back to the root, b is a second name for a, and a/deeper
  // leads through b to a again. A walk that told folders apart by path alone would keep finding
  // new ones, each with file.txt in it.
  fs::create_directory_symlink(tree.root(), tree / "a/loop");
  fs::create_directory_symlink(tree / "a", tree / "b");
  fs::create_directory_symlink(tree / "b", tree / "a/deeper");
  std::string const root = tree.str();
  auto const start = std::chrono::steady_clock::now();
  auto const content = listed_files(run({{"path", root}, {"regex", "hit"}}), root);
  auto const names = listed_files(run({{"path", root}, {"file_pattern", "*.txt"}}), root);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_EQ(content.size(), 1u);
  // a and b are one folder, so the one entered first gives the file its path, and the listing
  // order decides which that is.
  EXPECT_THAT(*content.begin(), ::testing::AnyOf("/a/file.txt", "/b/file.txt"));
  EXPECT_EQ(names, content);
}

TEST(GrepGlobLinks, LinksLeavingTheReadableFoldersAreNotFollowed) {
  TempTree inside, outside;
  inside.write("own.txt", "hit\n");
  auto const secret = outside.write("secret.txt", "hit\n");
  fs::create_directory_symlink(outside.root(), inside / "dir_link");
  fs::create_symlink(secret, inside / "file_link.txt");
  std::string const root = inside.str();
  json const args{{"path", root}, {"regex", "hit"}};

  // Without readable_folders both links are followed, so it is the limit set below that removes
  // them.
  EXPECT_EQ(listed_files(run(args), root),
            (std::multiset<std::string>{"/own.txt", "/dir_link/secret.txt", "/file_link.txt"}));
  FileToolContext limited;
  limited.readable_folders = std::vector<fs::path>{inside.root()};
  EXPECT_EQ(listed_files(run(args, limited), root), std::multiset<std::string>{"/own.txt"});
  // With the target's folder added the links count again: what decides is where a link ends, not
  // that it is a link.
  limited.readable_folders->push_back(outside.root());
  EXPECT_EQ(listed_files(run(args, limited), root),
            (std::multiset<std::string>{"/own.txt", "/dir_link/secret.txt", "/file_link.txt"}));
}

// The call's folders as a flow's call carries them: readable, and its path held to them.
FileToolContext limited_to(std::vector<fs::path> const& folders) {
  FileToolContext ctx;
  ctx.readable_folders = folders;
  // Puts an empty list in place first, so a call with no folders carries empty limits and not
  // absent ones.
  ctx.limits.emplace();
  for (auto const& f : folders) ctx.limits->push_back({f.string(), true, false, false, false});
  return ctx;
}

TEST(GrepGlobLinks, UnderFolderLimitsNoLookupFollowsALinkThatLeaves) {
  TempTree inside, outside;
  inside.write("own.txt", "hit\n");
  inside.write("sub/deep.txt", "hit\n");
  outside.write("secret.txt", "hit\n");
  fs::create_directory_symlink(inside / "sub", inside / "in_link");
  // Files are not merged as folders are: own.txt and own_link.txt lead to the same file and both
  // are expected.
  fs::create_symlink(inside / "own.txt", inside / "own_link.txt");
  fs::create_directory_symlink(outside.root(), inside / "out_link");
  fs::create_symlink(outside / "secret.txt", inside / "secret_link.txt");
  // Lies one level down, so the check must also hold inside a folder that may itself have been
  // entered through in_link.
  fs::create_directory_symlink(outside.root(), inside / "sub" / "deeper_out");
  std::string const root = inside.str();
  // Either /sub or /in_link is entered first; the other is the same folder and is left out.
  auto const one_of_the_two = [&](std::multiset<std::string> found) {
    bool const via_link = found.erase("/in_link/deep.txt") == 1;
    bool const direct = found.erase("/sub/deep.txt") == 1;
    EXPECT_NE(via_link, direct);
    return found;
  };
  for (bool single_call : {true, false}) {
    // The switch is set outside ctx, so each round runs the same searches against the same
    // expectations with only this setting changed.
    platform::set_single_call_lookups(single_call);
    FileToolContext const ctx = limited_to({inside.root()});
    EXPECT_EQ(one_of_the_two(listed_files(run({{"path", root}, {"regex", "hit"}}, ctx), root)),
              (std::multiset<std::string>{"/own.txt", "/own_link.txt"}))
        << single_call;
    EXPECT_EQ(one_of_the_two(listed_files(run({{"path", root}, {"file_pattern", "*.txt"}}, ctx), root)),
              (std::multiset<std::string>{"/own.txt", "/own_link.txt"}))
        << single_call;
    // A start reached through a link that leaves is refused, not walked.
    auto through = grep_glob_execute({{"path", root + "/out_link"}, {"regex", "hit"}}, ctx);
    // By its text the path lies under the allowed root; it leaves only once out_link is resolved.
    ASSERT_FALSE(through) << *through;
    EXPECT_THAT(through.error().message, ::testing::StartsWith("[路径约束]"));
  }
  // The loop ends with the switch at false, so it is set to true for tests that run later in this
  // process.
  platform::set_single_call_lookups(true);
}

// The threads of this process, read from the system while the walk asks for the time.
std::size_t threads_now() {
  // Linux keeps one entry per thread in this folder, and the count includes the thread that asks.
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

TEST(GrepGlobThreads, StartOnlyAsTheTreeGivesThemWork) {
  TempTree small, wide;
  small.write("a.txt", "hit\n");
  small.write("b.txt", "hit\n");
  small.write("sub/c.txt", "hit\n");
  for (int i = 0; i < 12; ++i) wide.write("d" + std::to_string(i) + "/f.txt", "hit\n");
  struct Case {
    TempTree const& tree;
    unsigned workers;
    // Counts threads besides the caller's own. Eight allowed workers start none for the small
    // tree, while the twelve folders of the wide one start as many as allowed, so even one worker
    // means one extra thread.
    std::size_t started;
  };
  Case const cases[] = {{small, 8, 0}, {wide, 3, 3}, {wide, 1, 1}};
  for (auto const& c : cases) {
    for (char const* mode : {"regex", "file_pattern"}) {
      std::size_t const before = threads_now();
      std::atomic<std::size_t> most{0};
      FileToolContext ctx;
      ctx.grep_workers = c.workers;
      ctx.clock = [&most] {
        std::size_t const n = threads_now();
        std::size_t seen = most.load();
        // Raises the peak without a lock, as several threads may read the clock. A failed exchange
        // loads the current peak into seen, so the loop ends once another thread has stored a
        // value as high.
        while (n > seen && !most.compare_exchange_weak(seen, n)) {}
        return std::chrono::steady_clock::now();
      };
      json args{{"path", c.tree.str()}};
      // mode doubles as the argument's name. The std::string makes this a comparison of text and
      // not of pointers.
      args[mode] = mode == std::string("regex") ? "hit" : "*.txt";
      std::string const out = run(args, ctx);
      EXPECT_EQ(most.load() - before, c.started) << c.workers << " workers, " << mode;
      EXPECT_EQ(threads_now(), before) << "every thread is joined by the end of the call";
      EXPECT_THAT(out, ::testing::HasSubstr(c.tree.str()));
    }
  }
}

TEST(GrepGlobThreads, AFolderOfManyFilesKeepsItsListingOrder) {
  TempTree tree;
  // The remainder is 3 for 43 of the 300 numbers, from 3 to 297. That is under both the 50 files
  // and the 100 lines, so no match is held back from the comparison.
  for (int i = 0; i < 300; ++i) tree.write("f" + std::to_string(i) + ".txt", i % 7 == 3 ? "hit\n" : "miss\n");
  std::vector<std::string> expected;
  for (auto const& e : fs::directory_iterator(tree.root()))
    if (tree.read(e.path().filename().string()) == "hit\n") expected.push_back(e.path().string());
  ASSERT_GT(expected.size(), 40u);
  for (unsigned workers : {1u, 4u, 8u}) {
    FileToolContext ctx;
    ctx.grep_workers = workers;
    std::string const out = run({{"path", tree.str()}, {"regex", "^hit"}}, ctx);
    std::vector<std::string> shown;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      if (line.rfind(tree.str(), 0) == 0) shown.push_back(line);
    EXPECT_EQ(shown, expected) << workers << " workers";
  }
}

TEST(GrepGlobThreads, AFailureOnAnotherThreadEndsTheCallWithIt) {
  TempTree tree;
  // Past a mebibyte the search of a file asks the clock, on whichever thread searches it.
  std::string big;
  while (big.size() < (3u << 20)) big += "x\n";
  // One file in each folder gives other threads folders to take, as in the wide tree above.
  for (int i = 0; i < 4; ++i) tree.write("d" + std::to_string(i) + "/big.txt", big);
  auto const caller = std::this_thread::get_id();
  std::mutex mutex;
  std::condition_variable failed_elsewhere;
  bool thrown = false;
  // Needs no lock: other threads throw before they reach it, so only the caller changes it.
  int steps = 0;
  FileToolContext ctx;
  ctx.grep_workers = 2;
  ctx.clock = [&] {
    if (std::this_thread::get_id() != caller) {
      {
        std::lock_guard lock(mutex);
        // Set under the lock and before the notification, so the caller cannot miss it: it either
        // sees the flag or is woken.
        thrown = true;
      }
      failed_elsewhere.notify_all();
      throw std::runtime_error("the clock failed");
    }
    // Past the start folder the caller waits until another thread has met the failure.
    if (++steps > 2) {
      // The first two readings pass, so the walk gets under way. Without the wait from the third
      // on, the caller might finish every file before another thread had read the clock.
      std::unique_lock lock(mutex);
      // The condition ends the wait at once if the failure came first, and the 20 seconds keep the
      // test from hanging if it never comes.
      failed_elsewhere.wait_for(lock, std::chrono::seconds(20), [&] { return thrown; });
    }
    return std::chrono::steady_clock::now();
  };
  // No file holds a y, so every file is a miss. The exception has to reach the caller from the
  // other thread with its type kept.
  EXPECT_THROW((void)grep_glob_execute({{"path", tree.str()}, {"regex", "[y]"}}, ctx), std::runtime_error);
  std::lock_guard lock(mutex);
  EXPECT_TRUE(thrown);
}

}  // namespace
}  // namespace norvel::tools
