// Relative path arguments joined to the flow's work folder before the guard and the tool see them.
#include "builtin_tools/path_resolver.hpp"

#include <gtest/gtest.h>

namespace norvel::test {
namespace {

using nlohmann::json;

// Each row compares the whole returned object, so members that must stay untouched are checked
// along with the joined ones. Joining needs a non-empty string in _SYS_WORK_DIR; when it is
// absent, empty or a number, a.txt comes back relative.
TEST(ResolveToolPaths, JoinsRelativePathsToTheWorkFolder) {
  struct Case {
    std::string tool;
    json args;
    json expected;
  };
  // The elements of one list are judged one by one: only a.png and sub/../d.png gain the /w
  // prefix. URL detection has to ignore letter case and a leading space, or the two URLs would be
  // joined as well. The dots are not resolved, so the last element becomes /w/sub/../d.png.
  json const refs = {"a.png", "HTTPS://x/a.png", " http://y/b.png", 5, "", "/abs/c.png", "sub/../d.png"};
  // The tool name decides which members count: the same refs are joined for ask_about_images but
  // returned as they were for read_image, and ht_execute_command keeps its relative cwd.
  std::vector<Case> const cases = {
      {"read_file", {{"path", "src/a.txt"}, {"_SYS_WORK_DIR", "/w"}}, {{"path", "/w/src/a.txt"}, {"_SYS_WORK_DIR", "/w"}}},
      {"edit_file", {{"file_path", "a.txt"}, {"_SYS_WORK_DIR", "/w/"}}, {{"file_path", "/w/a.txt"}, {"_SYS_WORK_DIR", "/w/"}}},
      {"grep_glob",
       {{"path", "x"}, {"file_path", "y"}, {"_SYS_WORK_DIR", "/w"}},
       {{"path", "/w/x"}, {"file_path", "/w/y"}, {"_SYS_WORK_DIR", "/w"}}},
      {"read_file", {{"path", "/x/a.txt"}, {"_SYS_WORK_DIR", "/w"}}, {{"path", "/x/a.txt"}, {"_SYS_WORK_DIR", "/w"}}},
      {"read_file", {{"path", ""}, {"_SYS_WORK_DIR", "/w"}}, {{"path", ""}, {"_SYS_WORK_DIR", "/w"}}},
      {"read_file", {{"path", 3}, {"_SYS_WORK_DIR", "/w"}}, {{"path", 3}, {"_SYS_WORK_DIR", "/w"}}},
      {"read_file", {{"path", "a.txt"}}, {{"path", "a.txt"}}},
      {"read_file", {{"path", "a.txt"}, {"_SYS_WORK_DIR", ""}}, {{"path", "a.txt"}, {"_SYS_WORK_DIR", ""}}},
      {"read_file", {{"path", "a.txt"}, {"_SYS_WORK_DIR", 1}}, {{"path", "a.txt"}, {"_SYS_WORK_DIR", 1}}},
      {"ht_execute_command", {{"cwd", "rel"}, {"path", "p"}, {"_SYS_WORK_DIR", "/w"}},
       {{"cwd", "rel"}, {"path", "p"}, {"_SYS_WORK_DIR", "/w"}}},
      {"ask_about_images",
       {{"image_refs", refs}, {"_SYS_WORK_DIR", "/w"}},
       {{"image_refs", {"/w/a.png", "HTTPS://x/a.png", " http://y/b.png", 5, "", "/abs/c.png", "/w/sub/../d.png"}},
        {"_SYS_WORK_DIR", "/w"}}},
      {"read_image", {{"image_refs", refs}, {"_SYS_WORK_DIR", "/w"}}, {{"image_refs", refs}, {"_SYS_WORK_DIR", "/w"}}},
      {"ask_about_images", {{"image_refs", "a.png"}, {"_SYS_WORK_DIR", "/w"}}, {{"image_refs", "a.png"}, {"_SYS_WORK_DIR", "/w"}}},
      {"read_file", "plain text", "plain text"},
  };
  for (auto const& c : cases) EXPECT_EQ(tools::resolve_tool_paths(c.tool, c.args), c.expected) << c.tool << " " << c.args.dump();
}

}  // namespace
}  // namespace norvel::test
