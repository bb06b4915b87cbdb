// The skills folder beside the executable or in a development tree, SKILL.md front matter,
// the listing with its hashes, installed versions by hash, and env.json.
#include "skills/detail/sha256.hpp"
#include "skills/install.hpp"
#include "skills/local_skills.hpp"
#include "skills/skills_dir.hpp"

#include "skills_env.hpp"

#include <boost/process/child.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

namespace norvel::skills {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
namespace fs = std::filesystem;
namespace bp = boost::process;

// Checks the skills code against real files: where the folder is found, how SKILL.md is read, what
// a scan lists, what the start-up sweep clears, lookup by hash, and env.json by mode. Each test
// lays out files under the fixture's temporary folder, calls the function and compares the result,
// often together with the exact console text captured around the call. use_exe() moves the
// pretended executable and calls wire() again, since the installed services keep their own copy of
// the path. No file has to exist at that path, as only its folders matter here.
class SkillsFolder : public test::SkillsEnv {
 protected:
  void use_exe(fs::path const& exe) {
    exe_ = exe;
    wire();
  }
};

TEST_F(SkillsFolder, FolderComesFromBesideTheExecutableOrTheDevelopmentRoot) {
  // Taken from the code under test, so the paths below follow the name it really looks for.
  std::string const dev(dev_root_dir_name());
  struct Case {
    std::string label;
    std::string exe;                 // relative to the temporary folder
    std::vector<std::string> dirs;   // made first
    std::vector<std::string> files;  // made first
    std::string expected;            // the skills folder
    std::string mode;
  };
  // The search limit shows in two neighbouring rows. From <root>/a/b/c/d the parents are c, b, a
  // and then the root, the fourth, which is still found; one folder deeper it is the fifth, and
  // the result falls back to the folder beside the executable in build mode. The row with skills
  // in <root>/t shows that folder and mode are decided apart: the folder beside the executable
  // wins, yet the mode stays dev.
  std::vector<Case> const cases = {
      {"beside the executable", "inst/norvel", {"inst/skills"}, {}, "inst/skills", "build"},
      {"nothing anywhere", "inst/norvel", {}, {}, "inst/skills", "build"},
      {"development root two levels up", dev + "/target/debug/norvel", {}, {}, dev + "/skills", "dev"},
      {"the executable's own folder is the root", "x/" + dev + "/norvel", {}, {}, "x/" + dev + "/skills", "dev"},
      {"development root as the fourth ancestor", dev + "/a/b/c/d/norvel", {}, {}, dev + "/skills", "dev"},
      {"development root too far up", dev + "/a/b/c/d/e/norvel", {}, {}, dev + "/a/b/c/d/e/skills", "build"},
      {"beside the executable wins in a development tree", dev + "/t/norvel", {dev + "/t/skills"}, {},
       dev + "/t/skills", "dev"},
      {"a file named skills counts", "inst/norvel", {}, {"inst/skills"}, "inst/skills", "build"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.label);
    // The row's index, taken from its position in the vector, gives each case its own root (the
    // third row uses case2), so folders made for one row cannot be found by the next.
    fs::path const root = tmp_.path() / ("case" + std::to_string(&c - cases.data()));
    for (auto const& d : c.dirs) fs::create_directories(root / d);
    for (auto const& f : c.files) test::write_file(root / f, "");
    use_exe(root / c.exe);
    // Success does not require the folder to exist: most rows create nothing and still expect a
    // path.
    auto dir = get_skills_dir();
    ASSERT_TRUE(dir) << dir.error().message;
    EXPECT_EQ(*dir, root / c.expected);
    EXPECT_EQ(skills_mode(), c.mode);
  }
}

TEST_F(SkillsFolder, ExecutablePathFailures) {
  SkillsServices broken;
  broken.current_exe = [] { return Result<fs::path>(fail("No such file or directory (os error 2)")); };
  // Replaces the fixture's whole bundle; use_exe() further down installs a working one again.
  set_skills_services(broken);
  auto dir = get_skills_dir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message, "Failed to get current exe path: No such file or directory (os error 2)");
  // The mode has no way to report an error, so an unknown executable path counts as build.
  EXPECT_EQ(skills_mode(), "build");

  // A bare file name has an empty parent path, so here the path is known but its folder is not,
  // which gives a different message.
  use_exe("norvel-desktop");
  dir = get_skills_dir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message, "Failed to get exe directory");
}

TEST_F(SkillsFolder, FrontMatterRules) {
  struct Case {
    std::string label;
    std::string text;
    std::string name;         // expected when error is empty
    std::string description;
    std::string error;
  };
  // Rows with an empty error must parse; the others must fail with exactly that message. Lines are
  // matched without their leading blanks and the last match wins, so an indented name replaces the
  // earlier one with its quotes kept. Values are not read as YAML, which is why a block marker
  // comes back as a plain "|". The code page row also lacks a description, so its message shows
  // that the encoding is checked before the keys.
  std::vector<Case> const cases = {
      {"plain", "---\nname: pdf\ndescription: reads PDFs\n---\nbody", "pdf", "reads PDFs", ""},
      {"CRLF and blanks around the delimiters", "  ---  \r\nname: pdf\r\ndescription: d\r\n --- \r\n", "pdf", "d", ""},
      {"later indented name wins, quotes stay", "---\nname: one\n  name: \"two\"\ndescription: d\n---\n", "\"two\"",
       "d", ""},
      {"a block marker is the value", "---\nname: n\ndescription: |\n  line one\n---\n", "n", "|", ""},
      {"empty name is accepted", "---\nname:\ndescription: d\n---\n", "", "d", ""},
      {"keys must be lower case with the colon at once",
       "---\nName: a\nname : b\ndescription: d\n---\n", "", "", "Missing 'name' in frontmatter"},
      {"name is tested before description", "---\nother: x\n---\n", "", "", "Missing 'name' in frontmatter"},
      {"description required", "---\nname: n\n---\n", "", "", "Missing 'description' in frontmatter"},
      {"keys after the closing delimiter do not count", "---\nname: n\n---\ndescription: d\n", "", "",
       "Missing 'description' in frontmatter"},
      {"blank first line", "\n---\nname: n\ndescription: d\n---\n", "", "", "Invalid frontmatter: missing opening ---"},
      {"byte order mark", "\xEF\xBB\xBF---\nname: n\ndescription: d\n---\n", "", "",
       "Invalid frontmatter: missing opening ---"},
      {"empty file", "", "", "", "Invalid frontmatter: missing opening ---"},
      {"lone CR does not end a line", "---\rname: n\rdescription: d\r---\r", "", "",
       "Invalid frontmatter: missing opening ---"},
      {"one delimiter only", "---\nname: n\ndescription: d\n", "", "", "Invalid frontmatter: missing closing ---"},
      {"legacy code page", "---\nname: \xC4\xE3\xBA\xC3\xA1\n---\n", "", "",
       "Failed to read file: stream did not contain valid UTF-8"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.label);
    fs::path const file = tmp_.path() / "md" / "SKILL.md";
    // Each row overwrites the same file, which works because write_file truncates.
    test::write_file(file, c.text);
    auto item = parse_skill_md(file);
    // The error column decides, not the name, because an empty name is a valid result.
    if (c.error.empty()) {
      ASSERT_TRUE(item) << item.error().message;
      EXPECT_EQ(item->name, c.name);
      EXPECT_EQ(item->description, c.description);
    } else {
      ASSERT_FALSE(item);
      EXPECT_EQ(item.error().message, c.error);
    }
  }
  auto missing = parse_skill_md(tmp_.path() / "none" / "SKILL.md");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Failed to read file: No such file or directory (os error 2)");
}

TEST_F(SkillsFolder, ListedPathIsTheResolvedDescriptor) {
  fs::path const real = tmp_.path() / "elsewhere" / "pdf";
  test::write_file(real / "SKILL.md", test::skill_md("pdf"));
  // The link's name differs from its target's, so a path built from the listed folder would not
  // pass for the resolved one.
  fs::create_directory_symlink(real, skills_dir_ / "pdf-link");
  // The scan prints its progress; capturing it here just keeps the test output quiet.
  testing::internal::CaptureStdout();
  auto const skills = scan_local_skills();
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0].path, fs::canonical(real / "SKILL.md").string());
}

TEST_F(SkillsFolder, ListingCreatesAMissingFolderThenListsWhatParses) {
  // SetUp has already made the folder, so it must go before the scan can be seen to create it.
  fs::remove_all(skills_dir_);
  testing::internal::CaptureStdout();
  EXPECT_THAT(scan_local_skills(), IsEmpty());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[Skills] Scanning directory: " + skills_dir_.string() +
                     "\n[Skills] Skills directory does not exist, creating it\n");
  EXPECT_TRUE(fs::is_directory(skills_dir_));

  // Four entries, one result: "good" is listed and "broken" is reported on stderr. The folder
  // without a descriptor and the plain file env.json are passed over silently, which the exact
  // comparison of stderr below proves.
  test::write_file(skills_dir_ / "good" / "SKILL.md", test::skill_md("good", "a good one"));
  test::write_file(skills_dir_ / "broken" / "SKILL.md", "no front matter");
  fs::create_directories(skills_dir_ / "no-descriptor");
  test::write_file(skills_dir_ / "env.json", "{}");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto const skills = scan_local_skills();
  out = testing::internal::GetCapturedStdout();
  std::string const err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(skills.size(), 1u);
  // The folder is resolved first because listed paths are canonical, and the temporary folder may
  // itself be reached through a link.
  EXPECT_EQ(skills[0], (common::SkillItem{"good", "a good one", (fs::canonical(skills_dir_) / "good/SKILL.md").string()}));
  EXPECT_THAT(out, Not(HasSubstr("creating it")));
  EXPECT_THAT(out, HasSubstr("[Skills] Found skill: good - a good one\n"));
  EXPECT_EQ(err, "[Skills] Failed to parse " + (skills_dir_ / "broken" / "SKILL.md").string() +
                     ": Invalid frontmatter: missing opening ---\n");
}

// What a run killed half-way through an install leaves: an unfinished new version, the old one on
// its way out, (where folders are replaced in two steps) the only copy set aside, or the record
// of the delivered tree written beside but not yet renamed.
TEST_F(SkillsFolder, HiddenFoldersAreNeverListedAndLeftoversGoAtStartUp) {
  auto const private_skill = [&](std::string const& folder, std::string const& name) {
    test::write_file(skills_dir_ / folder / "SKILL.md", test::skill_md(name));
    // Replaces the permissions the umask left with access for the owner alone.
    fs::permissions(skills_dir_ / folder, fs::perms::owner_all, fs::perm_options::replace);
  };
  private_skill("demo", "demo");
  private_skill(".demo.partial-0badc0de", "demo");
  private_skill(".demo.previous-1badc0de", "demo");
  private_skill(".gone.previous-2badc0de", "gone");
  private_skill(".hidden", "hidden");
  // Running a process to its end and reaping it gives a process id that was real but has no
  // running owner, as a killed writer would leave behind.
  bp::child ended("/bin/true");
  ended.wait();
  std::string const gone_writer = std::to_string(ended.id());
  // The test's own id stands for a writer that is still running, so the sweep must keep that file.
  std::string const live_writer = std::to_string(::getpid());
  test::write_file(skills_dir_ / (".demo.tmp." + gone_writer), "{}");
  test::write_file(skills_dir_ / (".other.tmp." + live_writer), "{}");  // a write in progress
  test::write_file(tmp_.path() / "kept", "x");
  // Has the name of a dead writer's file but is a link. The sweep is expected to leave both the
  // link and the file it points to.
  fs::create_symlink(tmp_.path() / "kept", skills_dir_ / (".link.tmp." + gone_writer));
  testing::internal::CaptureStdout();
  std::vector<std::string> listed;
  for (auto const& skill : scan_local_skills()) listed.push_back(skill.name);
  EXPECT_THAT(listed, ElementsAre("demo"));
  // The hash matches the descriptor in .hidden exactly, so finding nothing shows that the lookup
  // skips hidden folders as the listing does.
  EXPECT_EQ(find_installed_skill_by_hash(detail::sha256_hex(test::skill_md("hidden"))), std::nullopt);

  sweep_skill_leftovers();
  std::vector<std::string> left;
  for (auto const& entry : fs::directory_iterator(skills_dir_)) left.push_back(entry.path().filename().string());
  // Directory order is unspecified, so the names are sorted before comparing; the dot sorts ahead
  // of letters, which puts the hidden entries first.
  std::sort(left.begin(), left.end());
  // "gone" had no folder but the one set aside: it is put back, the others' leftovers go.
  EXPECT_THAT(left, ElementsAre(".hidden", ".link.tmp." + gone_writer, ".other.tmp." + live_writer, "demo", "gone"));
  EXPECT_TRUE(fs::exists(tmp_.path() / "kept"));
  listed.clear();
  for (auto const& skill : scan_local_skills()) listed.push_back(skill.name);
  testing::internal::GetCapturedStdout();
  std::sort(listed.begin(), listed.end());
  EXPECT_THAT(listed, ElementsAre("demo", "gone"));
}

TEST_F(SkillsFolder, AFileNamedSkillsListsNothingAndHasNoEnv) {
  // Puts a plain file at the very path where the folder was, so opening it as a directory fails.
  fs::remove_all(skills_dir_);
  test::write_file(skills_dir_, "not a folder");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_THAT(scan_local_skills(), IsEmpty());
  EXPECT_THAT(load_skills_env(), IsEmpty());
  testing::internal::GetCapturedStdout();
  // Both calls ran under one capture, so this exact text also shows that loading env.json added no
  // message of its own.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[Skills] Failed to read skills directory: Not a directory (os error 20)\n");
}

TEST_F(SkillsFolder, InstalledVersionIsFoundByTheBytesOfItsDescriptor) {
  test::write_file(skills_dir_ / "folder-name" / "SKILL.md", "---\nname: demo\ndescription: d\n---\n");
  test::write_file(skills_dir_ / "legacy" / "SKILL.md", "abc");  // no front matter: still found by hash
  std::string const demo = "ee31c2924b7de27016515b74e7fd7bf14a39807c4bec00265886f3a3e4188bea";
  // The answer is the folder's name, not the name "demo" from the front matter.
  EXPECT_EQ(find_installed_skill_by_hash(demo), "folder-name");
  // The SHA-256 of the three bytes "abc", the whole content of the legacy descriptor.
  EXPECT_EQ(find_installed_skill_by_hash("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"),
            "legacy");
  std::string upper = demo;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Hashes are compared as lower-case text, so the same digest in capitals matches nothing.
  EXPECT_EQ(find_installed_skill_by_hash(upper), std::nullopt);
  EXPECT_EQ(find_installed_skill_by_hash(""), std::nullopt);
  fs::remove_all(skills_dir_);
  EXPECT_EQ(find_installed_skill_by_hash(demo), std::nullopt);
  // Unlike a scan, a lookup does not create the missing folder.
  EXPECT_FALSE(fs::exists(skills_dir_));
}

TEST_F(SkillsFolder, ListCommandGivesItemsWithTheirHashes) {
  test::write_file(skills_dir_ / "demo" / "SKILL.md", "---\nname: demo\ndescription: d\n---\n");
  testing::internal::CaptureStdout();
  auto const listed = list_local_skills_cmd();
  testing::internal::GetCapturedStdout();
  std::string const path = (fs::canonical(skills_dir_) / "demo" / "SKILL.md").string();
  // Comparing the dumped text also fixes the order of the keys, which a comparison of JSON objects
  // might let pass. The hash is the one from the test above because the descriptor has the same
  // bytes.
  EXPECT_EQ(listed.dump(), R"([{"name":"demo","description":"d","path":")" + path +
                               R"(","hash":"ee31c2924b7de27016515b74e7fd7bf14a39807c4bec00265886f3a3e4188bea"}])");
}

TEST_F(SkillsFolder, EnvFileGivesTheValuesOfTheMode) {
  // EMPTY shows two allowances at once: an empty value is kept as an entry, and the extra key
  // "note" with its number does not spoil the file.
  std::string const env = R"({"API_HOST": {"dev": "localhost", "build": "prod.example"}, "EMPTY": {"dev": "", "build": "", "note": 1}})";
  test::write_file(skills_dir_ / "env.json", env);
  testing::internal::CaptureStdout();
  auto const built = load_skills_env();
  std::string const out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(built, (std::map<std::string, std::string>{{"API_HOST", "prod.example"}, {"EMPTY", ""}}));
  EXPECT_THAT(out, HasSubstr("[Skills] Loading env.json (mode=build)\n"));
  EXPECT_THAT(out, HasSubstr("[Skills] ENV: API_HOST\n"));
  // The log names the variables but must not print their values.
  EXPECT_THAT(out, Not(HasSubstr("prod.example")));

  // The skills folder lies beside this executable, yet the root two levels above it still makes
  // the mode dev, so the same file now yields "localhost".
  fs::path const dev_exe = tmp_.path() / std::string(dev_root_dir_name()) / "target" / "debug" / "norvel";
  test::write_file(dev_exe.parent_path() / "skills" / "env.json", env);
  use_exe(dev_exe);
  testing::internal::CaptureStdout();
  auto const dev = load_skills_env();
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("(mode=dev)"));
  EXPECT_EQ(dev.at("API_HOST"), "localhost");
}

TEST_F(SkillsFolder, OneBadEnvEntryDropsTheWholeFile) {
  struct Case {
    std::string text;
    std::string message_start;  // empty: no message at all
  };
  // In the first row A is complete and only B lacks "build", yet nothing is returned, not even A.
  // A repeated key is an error too, and bytes that are not UTF-8 are reported as a failed read,
  // not as a failed parse.
  std::vector<Case> const cases = {
      {R"({"A": {"dev": "x", "build": "y"}, "B": {"dev": "x"}})", "[Skills] Failed to parse env.json: "},
      {R"({"A": 5})", "[Skills] Failed to parse env.json: "},
      {R"({"A": {"dev": "x", "dev": "z", "build": "y"}})", "[Skills] Failed to parse env.json: "},
      {R"(["A"])", "[Skills] Failed to parse env.json: "},
      {"\xEF\xBB\xBF{}", "[Skills] Failed to parse env.json: "},
      {"{\"A\": {\"dev\": \"\xff\", \"build\": \"y\"}}",
       "[Skills] Failed to read env.json: stream did not contain valid UTF-8"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    test::write_file(skills_dir_ / "env.json", c.text);
    testing::internal::CaptureStderr();
    EXPECT_THAT(load_skills_env(), IsEmpty());
    std::string const err = testing::internal::GetCapturedStderr();
    // Only the start is compared, since what follows the prefix is the detail of the single error.
    EXPECT_TRUE(err.starts_with(c.message_start)) << err;
    // One line break means one message for each bad file.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  }
  // A missing env.json is an ordinary state: an empty result and nothing on either stream.
  fs::remove(skills_dir_ / "env.json");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_THAT(load_skills_env(), IsEmpty());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace norvel::skills
