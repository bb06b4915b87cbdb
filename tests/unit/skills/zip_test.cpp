// The zip rules: the top folder, the skill's name, extraction that never leaves its folder,
// the MCP manifest, and packing a skill folder.
#include "skills/zip/mcp_zip.hpp"
#include "skills/zip/skill_zip.hpp"

#include "skills_env.hpp"
#include "support/temp_folder.hpp"
#include "zip_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace norvel::zip {
namespace {

namespace fs = std::filesystem;
using test::file_entry;
using test::folder_entry;
using test::link_entry;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Runs the zip code end to end on archives built in memory from fixture entries, then compares the
// returned value, the error text or the files on disk. The skill functions take an archive that is
// already open, which open_zip supplies; it throws when opening fails, so a bad fixture ends the
// test instead of passing for a result. The MCP functions take the raw bytes and open them
// themselves, so their tests pass make_zip's output directly. Extraction runs inside a fresh
// TempFolder. The two extractors treat an escaping entry differently: the skill one leaves it out
// and succeeds, the MCP one fails.
ZipArchive open_zip(std::vector<test::FixtureEntry> const& entries, test::FixtureOptions const& options = {}) {
  auto archive = ZipArchive::open(test::make_zip(entries, options));
  if (!archive) throw std::runtime_error(archive.error().message);
  return std::move(*archive);
}

// Paths come back relative to root and in no fixed order, so callers sort them or compare without
// order. Folders are not listed, so an empty one needs its own check.
std::vector<std::string> files_under(fs::path const& root) {
  std::vector<std::string> out;
  for (auto const& e : fs::recursive_directory_iterator(root)) {
    // is_directory follows links, so without the symlink test a link to a folder would be missing
    // from the list. The iterator does not descend into such links by default.
    if (e.is_symlink() || !e.is_directory()) out.push_back(e.path().lexically_relative(root).string());
  }
  return out;
}

TEST(ZipTopFolder, OneTopFolderWithSomethingBelowIt) {
  struct Case {
    std::vector<test::FixtureEntry> entries;
    std::optional<std::string> expected;
  };
  // A top folder counts only if something lies below it, so "demo/" alone gives nothing. The
  // second case shares "demo" only once "\" is read as "/".
  std::vector<Case> const cases = {
      {{folder_entry("demo/"), file_entry("demo/SKILL.md")}, "demo"},
      {{file_entry("demo\\scripts\\run.py"), file_entry("demo/SKILL.md")}, "demo"},
      {{file_entry("SKILL.md"), file_entry("scripts/run.py")}, std::nullopt},
      {{file_entry("a/x"), file_entry("b/y")}, std::nullopt},
      {{folder_entry("demo/")}, std::nullopt},
      {{file_entry("SKILL.md")}, std::nullopt},
      {{}, std::nullopt},
  };
  for (auto const& c : cases) {
    // front() on an empty vector is undefined, so the case without entries gets a label of its
    // own.
    SCOPED_TRACE(c.entries.empty() ? std::string("no entries") : c.entries.front().name);
    EXPECT_EQ(zip_top_level_entries(open_zip(c.entries)), c.expected);
  }
}

TEST(ZipSkillName, FirstNameLineOfTheFirstSkillMd) {
  struct Case {
    std::string label;
    std::vector<test::FixtureEntry> entries;
    std::string expected;  // the name, or the display text of the failure
    // An empty expected text is a valid name here (the "empty value" case), so failure needs its
    // own flag.
    bool fails = false;
  };
  // A line counts when it starts with "name:" after leading blanks; the rest is trimmed, but
  // quotes are kept. The first such line ends the search even when its value is empty, so "later"
  // is not reached. With lone CRs the whole text is a single line starting with "---", hence no
  // name. The second SKILL.md is not a fallback for the first.
  std::vector<Case> const cases = {
      {"nested, trimmed", {file_entry("a/b/SKILL.md", "---\n  name:   demo  \n---\n")}, "demo"},
      {"backslash names", {file_entry("a\\b\\SKILL.md", "name: demo")}, "demo"},
      {"no blank after the colon", {file_entry("SKILL.md", "name:demo")}, "demo"},
      {"empty value", {file_entry("SKILL.md", "name:\nname: later")}, ""},
      {"quotes stay", {file_entry("SKILL.md", "name: \"demo\"\r\n")}, "\"demo\""},
      {"anywhere in the file", {file_entry("SKILL.md", "# Title\n\nname: late")}, "late"},
      {"not name lines", {file_entry("SKILL.md", "---\nName: a\nname : b\n---\n")}, "操作失败: SKILL.md 中缺少 name 字段", true},
      {"lone CR is no line end", {file_entry("SKILL.md", "---\rname: demo\r---\r")}, "操作失败: SKILL.md 中缺少 name 字段", true},
      {"only the first SKILL.md counts",
       {file_entry("a/SKILL.md", "no name"), file_entry("b/SKILL.md", "name: b")}, "操作失败: SKILL.md 中缺少 name 字段", true},
      {"case matters", {file_entry("skill.md", "name: x")}, "操作失败: zip 中未找到 SKILL.md，无法确定 Skill 名称", true},
      {"not UTF-8", {file_entry("SKILL.md", "name: \xff")}, "操作失败: 读取 SKILL.md 失败: stream did not contain valid UTF-8", true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.label);
    auto name = find_skill_name_in_zip(open_zip(c.entries));
    if (c.fails) {
      ASSERT_FALSE(name);
      EXPECT_EQ(name.error().kind(), AppError::Kind::Generic);
      EXPECT_EQ(name.error().message(), c.expected);
    } else {
      ASSERT_TRUE(name) << name.error().message();
      EXPECT_EQ(*name, c.expected);
    }
  }
}

TEST(ZipSkillName, EncryptedEntriesCannotBeOpened) {
  // Opening an encrypted archive works, otherwise open_zip would throw; the failure comes when an
  // entry is read, and both functions below have to report it.
  auto const archive = open_zip({file_entry("s/SKILL.md", "name: s")}, {"deflate", "secret"});
  auto name = find_skill_name_in_zip(archive);
  ASSERT_FALSE(name);
  EXPECT_THAT(name.error().message(), HasSubstr("操作失败: 读取 zip 条目失败: "));
  test::TempFolder tmp;
  auto extracted = extract_skill_zip(archive, tmp.path() / "t");
  ASSERT_FALSE(extracted);
  EXPECT_THAT(extracted.error().message(), HasSubstr("读取 zip 条目失败: "));
}

TEST(ZipOpen, BytesThatAreNoArchive) {
  auto archive = ZipArchive::open("plain text, not a zip");
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error().message, "Unrecognized archive format");
  EXPECT_EQ(read_mcp_manifest_from_zip(std::string("plain")).error().message, "无效的 zip 文件: Unrecognized archive format");
  test::TempFolder tmp;
  EXPECT_EQ(extract_zip_to_dir(std::string("plain"), tmp.path() / "t").error().message, "无效的 zip 文件: Unrecognized archive format");
  // The bytes are judged before the target is created, so a bad package leaves no empty folder
  // behind.
  EXPECT_FALSE(fs::exists(tmp.path() / "t"));
}

TEST(ZipSkillExtract, EntriesThatWouldLeaveTheFolderAreLeftOut) {
  test::TempFolder tmp;
  fs::path const target = tmp.path() / "skills" / "demo";
  test::write_file(target / "SKILL.md", "old");
  test::write_file(target / "keep.txt", "untouched");
  fs::create_directories(tmp.path() / "outside");
  // "out/pwned.txt" looks harmless as a path; only the link already on disk leads it outside.
  // Checking names alone would let it through.
  fs::create_directory_symlink(tmp.path() / "outside", target / "out");
  // Five of these ten entries are dropped: the four evil.txt names and the one below "out".
  // "a/../b.txt" is reduced to "b.txt" before anything is created, so no folder "a" appears, and
  // "x\y.txt" becomes y.txt in folder x.
  auto const archive = open_zip({
      folder_entry("sub/"),
      file_entry("SKILL.md", "new"),
      file_entry("../evil.txt"),
      file_entry("/evil.txt"),
      file_entry("C:/evil.txt"),
      file_entry("..\\evil.txt"),
      file_entry("a/../b.txt", "b"),
      file_entry("x\\y.txt", "y"),
      file_entry("out/pwned.txt"),
      link_entry("link", "/etc/passwd"),
  });
  auto extracted = extract_skill_zip(archive, target);
  ASSERT_TRUE(extracted) << extracted.error().message();
  // The listing starts at the temp folder, not at the target, so a file written beside or above
  // the target would show up too.
  EXPECT_THAT(files_under(tmp.path()),
              UnorderedElementsAre("skills/demo/SKILL.md", "skills/demo/keep.txt", "skills/demo/b.txt",
                                   "skills/demo/x/y.txt", "skills/demo/link", "skills/demo/out"));
  EXPECT_TRUE(fs::is_directory(target / "sub"));
  EXPECT_FALSE(fs::exists(target / "a"));
  EXPECT_EQ(test::read_file(target / "SKILL.md"), "new");
  EXPECT_EQ(test::read_file(target / "keep.txt"), "untouched");
  // A link entry becomes a plain file holding the link's target as text. This check has to
  // accompany the read below, because reading through a real link would return the contents of the
  // file it points to.
  EXPECT_FALSE(fs::is_symlink(target / "link"));
  EXPECT_EQ(test::read_file(target / "link"), "/etc/passwd");
  EXPECT_FALSE(fs::exists(tmp.path() / "outside" / "pwned.txt"));
}

TEST(ZipSkillExtract, ABoundKeepsEntriesOutOfNeighbouringFolders) {
  test::TempFolder tmp;
  fs::path const skills = tmp.path() / "skills";
  test::write_file(skills / "other" / "SKILL.md", "other's");
  auto const archive = open_zip({file_entry("demo/SKILL.md", "mine"), file_entry("demo/../other/SKILL.md", "pwned")});
  // The target is the whole skills folder, and "demo/../other/SKILL.md" resolves to
  // other/SKILL.md, which is still inside it. Only the third argument, the narrower bound, keeps
  // that entry out; it is skipped and the call still succeeds.
  auto extracted = extract_skill_zip(archive, skills, skills / "demo");
  ASSERT_TRUE(extracted) << extracted.error().message();
  EXPECT_EQ(test::read_file(skills / "demo" / "SKILL.md"), "mine");
  EXPECT_EQ(test::read_file(skills / "other" / "SKILL.md"), "other's");
}

TEST(ZipSkillExtract, FailuresNameTheirStep) {
  test::TempFolder tmp;
  // This one file blocks the next two calls: "blocker/inner.txt" needs it as a parent folder, and
  // "blocker/deeper/" needs a folder below it.
  test::write_file(tmp.path() / "t" / "blocker", "a file where a folder should go");
  auto parent = extract_skill_zip(open_zip({file_entry("blocker/inner.txt")}), tmp.path() / "t");
  ASSERT_FALSE(parent);
  EXPECT_THAT(parent.error().message(), HasSubstr("操作失败: 创建父目录失败: "));
  auto folder = extract_skill_zip(open_zip({folder_entry("blocker/deeper/")}), tmp.path() / "t");
  ASSERT_FALSE(folder);
  EXPECT_THAT(folder.error().message(), HasSubstr("操作失败: 创建目录失败: "));
  fs::create_directories(tmp.path() / "t" / "dir");
  // The folder "dir" already exists, so opening it as a file to write fails with the system's own
  // error, number 21 on Linux.
  auto file = extract_skill_zip(open_zip({file_entry("dir")}), tmp.path() / "t");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "操作失败: 创建文件失败: Is a directory (os error 21)");
}

TEST(McpExtract, OneSharedTopFolderIsRemoved) {
  struct Case {
    std::string label;
    std::vector<test::FixtureEntry> entries;
    std::vector<std::string> files;
  };
  // The top folder is removed only when the entries all share it. A single README.md beside "pkg/"
  // is enough to keep "pkg/mcp.json" where it is.
  std::vector<Case> const cases = {
      {"shared folder", {folder_entry("pkg/"), file_entry("pkg/mcp.json"), file_entry("pkg/lib/server.js")},
       {"mcp.json", "lib/server.js"}},
      {"flat package", {file_entry("mcp.json"), file_entry("server.js")}, {"mcp.json", "server.js"}},
      {"a file at the top keeps the folder", {file_entry("pkg/mcp.json"), file_entry("README.md")},
       {"pkg/mcp.json", "README.md"}},
      {"two top folders", {file_entry("a/x"), file_entry("b/y")}, {"a/x", "b/y"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempFolder tmp;
    // Neither "mcps" nor "srv" exists yet, so the extraction has to create both levels.
    auto done = extract_zip_to_dir(test::make_zip(c.entries), tmp.path() / "mcps" / "srv");
    ASSERT_TRUE(done) << done.error().message;
    std::vector<std::string> files = files_under(tmp.path() / "mcps" / "srv");
    std::sort(files.begin(), files.end());
    std::vector<std::string> expected = c.files;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files, expected);
  }
}

TEST(McpExtract, AnEscapingEntryStopsTheExtraction) {
  struct Case {
    std::vector<test::FixtureEntry> entries;
    std::string refused;
  };
  // The refused text is the entry's name as packed, including its "pkg/" prefix. In the first and
  // last two cases a good entry comes first, so the failure strikes after there was something to
  // write.
  std::vector<Case> const cases = {
      {{file_entry("ok.txt", "fine"), file_entry("../evil.txt"), file_entry("later.txt")}, "../evil.txt"},
      {{file_entry("ok.txt", "fine"), file_entry("/evil.txt")}, "/evil.txt"},
      {{file_entry("pkg/ok.txt", "fine"), file_entry("pkg/../../evil.txt")}, "pkg/../../evil.txt"},
      {{file_entry("ok.txt", "fine"), file_entry("out/pwned.txt")}, "out/pwned.txt"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.refused);
    test::TempFolder tmp;
    fs::path const target = tmp.path() / "mcps" / "srv";
    fs::create_directories(target);
    fs::create_directories(tmp.path() / "outside");
    // Made anew in each round, since only the last case goes through it: "out/pwned.txt" stays
    // inside the target by name but leaves it through this link.
    fs::create_directory_symlink(tmp.path() / "outside", target / "out");
    auto done = extract_zip_to_dir(test::make_zip(c.entries), target);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "zip 条目路径越界（疑似 zip slip 攻击）: " + c.refused);
    // Nothing of a failed extraction stays: the entries before the refused one are gone too.
    EXPECT_FALSE(fs::exists(target / "ok.txt"));
    EXPECT_FALSE(fs::exists(target / "later.txt"));
    EXPECT_FALSE(fs::exists(tmp.path() / "mcps" / "evil.txt"));
    EXPECT_FALSE(fs::exists(tmp.path() / "outside" / "pwned.txt"));
  }
}

TEST(McpExtract, EmptyPackageMakesTheFolderAndOverwritesNothingElse) {
  test::TempFolder tmp;
  ASSERT_TRUE(extract_zip_to_dir(test::make_zip({}), tmp.path() / "a" / "b"));
  EXPECT_TRUE(fs::is_directory(tmp.path() / "a" / "b"));

  test::write_file(tmp.path() / "a" / "b" / "mcp.json", "old");
  test::write_file(tmp.path() / "a" / "b" / "extra.txt", "stays");
  // Extracting into a folder in use replaces files of the same name and leaves the others, so the
  // target is not cleared first.
  ASSERT_TRUE(extract_zip_to_dir(test::make_zip({file_entry("mcp.json", "new")}), tmp.path() / "a" / "b"));
  EXPECT_EQ(test::read_file(tmp.path() / "a" / "b" / "mcp.json"), "new");
  EXPECT_EQ(test::read_file(tmp.path() / "a" / "b" / "extra.txt"), "stays");
}

TEST(McpManifest, FoundAtTheTopOrOneFolderDeep) {
  std::string const manifest = R"({"name": "weather", "launch": {"command": "node", "args": ["server.js"]}})";
  struct Case {
    std::vector<test::FixtureEntry> entries;
    std::string result;  // the manifest's name, or the failure text
  };
  // A leading "/" does not count as a folder, and other files at the top do not hide a manifest
  // one folder down. Blanks after the JSON are accepted, whereas two folders deep is too far.
  std::vector<Case> const cases = {
      {{file_entry("README.md"), file_entry("pkg/mcp.json", manifest)}, "weather"},
      {{file_entry("mcp.json", manifest + "\n  ")}, "weather"},
      {{file_entry("/mcp.json", manifest)}, "weather"},
      // Names reach the program with "/" for "\", so this counts as one folder deep.
      {{file_entry("pkg\\mcp.json", manifest)}, "weather"},
      {{file_entry("a/b/mcp.json", manifest)}, "zip 中未找到 mcp.json"},
      {{}, "zip 中未找到 mcp.json"},
      {{file_entry("mcp.json", "\xff")}, "读取 mcp.json 失败: stream did not contain valid UTF-8"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.result);
    auto read = read_mcp_manifest_from_zip(test::make_zip(c.entries));
    // Both branches compare with the same field, so a read that succeeds where a failure was
    // expected shows up as a wrong name.
    if (read) {
      EXPECT_EQ(read->name, c.result);
    } else {
      EXPECT_EQ(read.error().message, c.result);
    }
  }
  // The first text is a valid manifest followed by a second JSON value, the other one lacks the
  // name; both count as format errors.
  for (std::string const& bad : {manifest + " {}", std::string(R"({"launch": {"command": "x"}})")}) {
    auto read = read_mcp_manifest_from_zip(test::make_zip({file_entry("mcp.json", bad)}));
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().message.starts_with("mcp.json 格式错误: ")) << read.error().message;
  }
}

TEST(ZipPack, SkillFolderBecomesEntriesUnderThePrefix) {
  test::TempFolder tmp;
  fs::path const skill = tmp.path() / "skills" / "demo";
  std::string const text(20000, 'a');
  // The name inside differs from "demo" on purpose: the prefix must come from the argument, not
  // from SKILL.md.
  test::write_file(skill / "SKILL.md", "---\nname: other\n---\n");
  test::write_file(skill / "scripts" / "run.py", text);
  test::write_file(skill / ".hidden", "h");
  test::write_file(skill / "env.json", "{}");
  // An empty folder gets no entry, so it is absent from the expected names and is lost in packing.
  fs::create_directories(skill / "empty");
  auto packed = zip_skill_folder(skill, "demo");
  ASSERT_TRUE(packed) << packed.error().message();
  auto const entries = test::read_zip(*packed);
  std::vector<std::string> names;
  for (auto const& [name, content] : entries) names.push_back(name);
  EXPECT_THAT(names, UnorderedElementsAre("demo/SKILL.md", "demo/scripts/run.py", "demo/.hidden", "demo/env.json"));
  for (auto const& [name, content] : entries) {
    if (name == "demo/scripts/run.py") {
      EXPECT_EQ(content, text);
    }
  }
  // The limit is 20000 / 10 = 2000 bytes for the whole archive, headers included, which the stored
  // text alone would exceed ten times over.
  EXPECT_LT(packed->size(), text.size() / 10);  // deflated

  auto archive = ZipArchive::open(*packed);
  ASSERT_TRUE(archive);
  EXPECT_EQ(zip_top_level_entries(*archive), "demo");
}

TEST(ZipPack, LinksLeadingOutOrBackAreNotFollowed) {
  test::TempFolder tmp;
  fs::path const skill = tmp.path() / "skills" / "demo";
  test::write_file(skill / "SKILL.md", "name: demo");
  test::write_file(tmp.path() / "secret" / "id_key", "private");
  fs::create_directory_symlink(tmp.path() / "secret", skill / "secret-dir");
  fs::create_symlink(tmp.path() / "secret" / "id_key", skill / "key");
  // This link points back at the folder being packed; following it would descend into the same
  // files again and again.
  fs::create_directory_symlink(skill, skill / "loop");
  test::write_file(skill / "docs" / "a.md", "a");
  // Links are not refused as such: this one ends inside the skill, so it is packed under its own
  // name beside the file it points to.
  fs::create_symlink(skill / "docs" / "a.md", skill / "a-link.md");
  auto packed = zip_skill_folder(skill, "demo");
  ASSERT_TRUE(packed) << packed.error().message();
  std::vector<std::string> names;
  for (auto const& [name, content] : test::read_zip(*packed)) names.push_back(name);
  EXPECT_THAT(names, UnorderedElementsAre("demo/SKILL.md", "demo/docs/a.md", "demo/a-link.md"));
}

TEST(ZipPack, AFolderThatCannotBeListed) {
  test::TempFolder tmp;
  auto packed = zip_skill_folder(tmp.path() / "missing", "demo");
  ASSERT_FALSE(packed);
  // A missing folder is an error carrying the system's text, not an empty archive.
  EXPECT_EQ(packed.error().message(), "操作失败: 读取目录失败: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace norvel::zip
