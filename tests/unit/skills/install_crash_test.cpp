// A skill install killed at any moment: a helper process (this program, running only its helper
// test) installs with the real install code and is killed with SIGKILL after a random delay,
// round after round; then the start-up sweep runs, as the next start would.
#include "skills/install.hpp"
#include "skills/local_skills.hpp"

#include "skills_env.hpp"
#include "zip_fixture.hpp"

#include <boost/process.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

namespace norvel::skills {
namespace {

namespace fs = std::filesystem;
namespace bp = boost::process;

using Tree = std::map<std::string, std::string>;  // relative path -> content

constexpr int kRounds = 30;
constexpr char const* kExeVariable = "NORVEL_SKILL_CRASH_EXE";
constexpr char const* kZipVariable = "NORVEL_SKILL_CRASH_ZIP";
std::string const kUrl = "http://127.0.0.1:9/market-api/skills/crash/download";

// A version of a few dozen files in nested folders, each written to disk on its own.
Tree version(int v) {
  Tree tree{{"SKILL.md", test::skill_md("demo", "version " + std::to_string(v))}};
  for (int i = 0; i < 40; ++i)
    tree["scripts/part" + std::to_string(i / 10) + "/f" + std::to_string(i) + ".py"] =
        std::string(4096, static_cast<char>('a' + (i + v) % 26)) + std::to_string(v);
  return tree;
}

std::string zip_of(Tree const& tree) {
  std::vector<test::FixtureEntry> entries{test::folder_entry("demo/")};
  for (auto const& [path, content] : tree) entries.push_back(test::file_entry("demo/" + path, content));
  return test::make_zip(entries);
}

Tree read_tree(fs::path const& root) {
  Tree tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) tree[fs::relative(it->path(), root).string()] = test::read_file(it->path());
  return tree;
}

// The helper's side: one install of the archive named in the environment, into the install
// layout named there. Skipped when the program runs as the test.
TEST(SkillInstallCrashHelper, InstallsTheNamedArchive) {
  char const* exe = std::getenv(kExeVariable);
  char const* zip = std::getenv(kZipVariable);
  if (!exe || !zip) GTEST_SKIP() << "run as a helper by SkillInstallAfterKill";
  test::FakeDownloads downloads;
  downloads.answer_with_zip(kUrl, test::read_file(zip), 8);
  SkillsServices services;
  fs::path const exe_path = exe;
  services.current_exe = [exe_path] { return Result<fs::path>(exe_path); };
  services.download_with_progress = downloads.fn();
  services.sync_instances = []() -> boost::asio::awaitable<void> { co_return; };
  set_skills_services(std::move(services));
  runtime::Runtime rt;
  auto host = std::make_shared<test::FakeHost>();
  runtime::block_on(rt, install_skill_from_url(host, "crash", kUrl));
  ASSERT_FALSE(host->progress().empty());
  EXPECT_EQ(host->progress().back()["step"], "done") << host->progress().back().dump();
}

class SkillInstallAfterKill : public test::SkillsEnv {
 protected:
  // Starts the helper on `zip`; kills it after `delay` unless it ended first. True when it
  // ran to its end.
  bool install_in_helper(fs::path const& zip, std::chrono::microseconds delay) {
    bp::environment environment = boost::this_process::environment();
    environment[kExeVariable] = exe_.string();
    environment[kZipVariable] = zip.string();
    environment["XDG_CONFIG_HOME"] = (tmp_.path() / "config").string();
    bp::child helper(fs::canonical("/proc/self/exe").string(), "--gtest_filter=SkillInstallCrashHelper.*",
                     environment, bp::std_out > bp::null, bp::std_err > bp::null);
    auto const deadline = std::chrono::steady_clock::now() + delay;
    while (helper.running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    bool const finished = !helper.running();
    if (!finished) helper.terminate();  // SIGKILL
    helper.wait();
    if (finished) {
      EXPECT_EQ(helper.exit_code(), 0);
    }
    return finished;
  }

  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(skills_dir_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(SkillInstallAfterKill, TheSkillIsTheOldOrTheNewVersionAndTheNextStartLeavesNoLeftovers) {
  Tree const versions[] = {version(1), version(2)};
  fs::path const zips[] = {tmp_.path() / "v1.zip", tmp_.path() / "v2.zip"};
  for (int v = 0; v < 2; ++v) test::write_file(zips[v], zip_of(versions[v]));

  ASSERT_TRUE(install_in_helper(zips[0], std::chrono::seconds(120)));
  ASSERT_EQ(read_tree(skills_dir_ / "demo"), versions[0]);
  // A replacing install that is not killed, to learn how long one takes here; the delays reach
  // to twice that, so some rounds end on their own although later installs run slower than the
  // one measured (a full run once saw every one of the thirty killed with a reach of a fifth).
  auto const start = std::chrono::steady_clock::now();
  ASSERT_TRUE(install_in_helper(zips[1], std::chrono::seconds(120)));
  auto const whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  ASSERT_EQ(read_tree(skills_dir_ / "demo"), versions[1]);

  std::mt19937 random(20261217);
  std::uniform_int_distribution<long> delay(0, whole.count() * 2);
  int current = 1;
  int killed = 0, left_over = 0, replaced = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    int const next = 1 - current;
    if (!install_in_helper(zips[next], std::chrono::microseconds(delay(random)))) ++killed;

    Tree const now = read_tree(skills_dir_ / "demo");
    ASSERT_TRUE(now == versions[current] || now == versions[next]) << now.size() << " files";
    auto const listed = scan_local_skills();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].path, fs::canonical(skills_dir_ / "demo" / "SKILL.md").string());
    EXPECT_EQ(listed[0].description, now == versions[next] ? "version " + std::to_string(next + 1)
                                                           : "version " + std::to_string(current + 1));
    if (entries().size() > 2) ++left_over;

    sweep_skill_leftovers();
    EXPECT_EQ(entries(), (std::vector<std::string>{".demo.delivered", "demo"}));
    if (now == versions[next]) {
      ++replaced;
      current = next;
    }
  }
  // The delays have to reach into the install, or the rounds prove nothing.
  EXPECT_GT(killed, 0);
  EXPECT_GT(replaced, 0);
  EXPECT_GT(left_over, 0);
  std::cout << killed << " of " << kRounds << " installs killed, " << left_over << " left work behind, " << replaced
            << " ended with the new version\n";
}

}  // namespace
}  // namespace norvel::skills
