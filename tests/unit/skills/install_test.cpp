// Installing a skill from an archive with its progress events, the install command's refusals
// and window, and removal.
#include "skills/commands.hpp"
#include "skills/install.hpp"

#include "runtime/task.hpp"
#include "skills_env.hpp"
#include "support/log_capture.hpp"
#include "zip_fixture.hpp"

#include <gmock/gmock.h>
#include <functional>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace norvel::skills {
namespace {

namespace fs = std::filesystem;
using test::file_entry;
using test::folder_entry;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Drives skill installs and removals against a skills folder of the fixture's own, with canned
// downloads and a fake host that records progress events. A test registers an answer for an
// address in downloads_, runs the install or the command, and then reads the host's events, the
// folder, the log and the sync count syncs_. Loops over several cases put a new host in host_ for
// each one, because events pile up in a host and the checks look at the last. Tests that change
// timings_ or archive_limits_ call wire() before installing. The install command returns while its
// install still runs, so those tests wait for a final event whose task id is the hash.
std::string const kUrl = "http://127.0.0.1:9/market-api/skills/abc/download";

// The folder is "demo" but its SKILL.md is made with "renamed", so an install that ends up as demo
// shows that the single top folder decides the name and the file does not.
std::string demo_zip() {
  return test::make_zip({folder_entry("demo/"), file_entry("demo/SKILL.md", test::skill_md("renamed")),
                         file_entry("demo/scripts/run.py", std::string(3000, 'p'))});
}

// Joins each event to "step:name", so one list shows both the order and the moment the name
// becomes known: "extracting:" comes before it, "extracting:demo" after.
std::vector<std::string> steps(std::vector<common::OrderedJson> const& events) {
  std::vector<std::string> out;
  for (auto const& e : events) out.push_back(e["step"].get<std::string>() + ":" + e["name"].get<std::string>());
  return out;
}

class SkillInstall : public test::SkillsEnv {
 protected:
  // Returns nothing because the outcome of an install, failures included, is read from the host's
  // events. The install has ended when this returns, so they can be checked right away.
  void install(std::string const& task, std::string const& url = kUrl) {
    run(install_skill_from_url(host_, task, url));
  }
  std::shared_ptr<test::FakeHost> host_ = std::make_shared<test::FakeHost>();
};

TEST_F(SkillInstall, ArchiveUnderOneFolderInstallsAsThatFolderWithProgressInOrder) {
  test::LogCapture log;
  downloads_.answer_with_zip(kUrl, demo_zip(), 3);
  install("t1");

  auto const events = host_->progress();
  // One downloading event is sent before any data and one more for each of the three pieces, which
  // makes four. The first extracting event has no name yet, as the name comes from the archive's
  // content.
  EXPECT_THAT(steps(events), ElementsAre("downloading:", "downloading:", "downloading:", "downloading:", "extracting:",
                                         "extracting:demo", "done:demo"));
  // Comparing the dumped text pins the order of the fields as well as their values, since
  // OrderedJson keeps the order of insertion.
  EXPECT_EQ(events.front().dump(),
            R"({"task_id":"t1","name":"","step":"downloading","message":"正在下载 0%","pct":0,"done":false,"error":false})");
  std::uint64_t last = 0;
  // Events 1 to 3 belong to the three pieces. The percent may repeat but never fall, and the
  // message must show the same number as the field.
  for (std::size_t i = 1; i <= 3; ++i) {
    std::uint64_t const pct = events[i]["pct"].get<std::uint64_t>();
    EXPECT_GE(pct, last);
    EXPECT_EQ(events[i]["message"], "正在下载 " + std::to_string(pct) + "%");
    last = pct;
  }
  // All bytes have arrived by now, yet the percent stops at 99: the download alone is not the end
  // of the install.
  EXPECT_EQ(last, 99u);
  EXPECT_EQ(events[4]["message"], "正在解压...");
  EXPECT_EQ(events[5]["message"], "正在安装 demo...");
  EXPECT_EQ(events[6].dump(),
            R"({"task_id":"t1","name":"demo","step":"done","message":"demo 安装完成","pct":null,"done":true,"error":false})");
  // From event 4 on the download is over and pct is null, not 0 or 100, so a reader of the events
  // must accept both a number and null.
  for (std::size_t i = 4; i < events.size(); ++i) EXPECT_TRUE(events[i]["pct"].is_null());

  EXPECT_EQ(test::read_file(skills_dir_ / "demo" / "SKILL.md"), test::skill_md("renamed"));
  EXPECT_TRUE(fs::exists(skills_dir_ / "demo" / "scripts" / "run.py"));
  EXPECT_EQ(syncs_, 1);
  EXPECT_TRUE(log.contains("[Skills] Skill 'demo' installed to " + (skills_dir_ / "demo").string()));
  EXPECT_TRUE(log.contains("[Skills] NATS sync triggered after install"));
}

// The answer gives no total, so no share can be worked out and the percent has to stay at 0
// instead of being guessed.
TEST_F(SkillInstall, UnknownLengthKeepsThePercentAtZero) {
  test::FakeDownloads::Answer answer;
  std::string const zip = demo_zip();
  answer.chunks = {zip.substr(0, 100), zip.substr(100)};
  downloads_.answers[kUrl] = answer;
  install("t1");
  auto const events = host_->progress();
  // Two pieces make three downloading events, 0 to 2. This stops the test if the third is
  // something else, so the loop below looks at download events only.
  ASSERT_EQ(steps(events)[2], "downloading:");
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i]["pct"], 0);
    EXPECT_EQ(events[i]["message"], "正在下载 0%");
  }
  EXPECT_EQ(events.back()["step"], "done");
}

TEST_F(SkillInstall, WithoutOneTopFolderTheNameComesFromSkillMd) {
  // The entries start with SKILL.md, scripts and docs, so there is no single top folder to take
  // the name from. The name line gives "bar", and the entries keep their relative paths below it.
  downloads_.answer_with_zip(kUrl, test::make_zip({file_entry("SKILL.md", "---\nname: bar\n---\n"),
                                                   file_entry("scripts/run.py"), file_entry("docs/a.md")}));
  install("t1");
  EXPECT_EQ(host_->progress().back()["step"], "done");
  EXPECT_TRUE(fs::exists(skills_dir_ / "bar" / "SKILL.md"));
  EXPECT_TRUE(fs::exists(skills_dir_ / "bar" / "scripts" / "run.py"));
  EXPECT_TRUE(fs::exists(skills_dir_ / "bar" / "docs" / "a.md"));
}

TEST_F(SkillInstall, ReinstallReplacesTheOldFolder) {
  // This file is in no archive, so its absence afterwards shows that the old folder is replaced as
  // a whole and not merged with the new one.
  test::write_file(skills_dir_ / "demo" / "stale.txt", "old version");
  downloads_.answer_with_zip(kUrl, demo_zip());
  test::LogCapture log;
  install("t1");
  EXPECT_FALSE(fs::exists(skills_dir_ / "demo" / "stale.txt"));
  EXPECT_TRUE(fs::exists(skills_dir_ / "demo" / "SKILL.md"));
  EXPECT_TRUE(log.contains("[Skills] Removing existing skill directory: " + (skills_dir_ / "demo").string()));
}

// Every node of the folder with its content, links not followed.
std::map<std::string, std::string> tree_of(fs::path const& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Works on the path text alone, whereas fs::relative would resolve symbolic links first and
    // could give a link the name of its target.
    std::string const rel = it->path().lexically_relative(root).string();
    // Folders get an entry too, so an empty folder that appears or disappears also makes two trees
    // differ.
    out[rel] = it->is_directory() ? std::string("folder") : test::read_file(it->path());
  }
  return out;
}

TEST_F(SkillInstall, AFailedReinstallLeavesThePreviousSkillByteForByte) {
  test::write_file(skills_dir_ / "demo" / "SKILL.md", test::skill_md("demo"));
  test::write_file(skills_dir_ / "demo" / "notes" / "mine.txt", "edited by the user");
  // The snapshot covers the whole skills folder, not only demo, so work files that a failed
  // install left beside the skill would show up as a difference too.
  auto const before = tree_of(skills_dir_);
  std::string bad_crc = demo_zip();
  // Finds every central directory header of the zip by its signature and changes the lowest byte
  // of the CRC-32, which sits 16 bytes into the header. XOR with a non-zero value always alters
  // the byte, so each stored sum stops matching its data. The search goes on 4 bytes further, past
  // the signature just found.
  for (auto at = bad_crc.find("PK\x01\x02"); at != std::string::npos; at = bad_crc.find("PK\x01\x02", at + 4))
    bad_crc[at + 16] = static_cast<char>(bad_crc[at + 16] ^ 0x5a);
  struct Case {
    std::string label;
    std::string zip;
    std::string message;
  } const cases[] = {
      {"a second entry of one name",
       test::make_zip({file_entry("demo/SKILL.md", "new"), file_entry("demo/a.txt"), file_entry("demo/a.txt")}),
       "操作失败: 条目重复: demo/a.txt"},
      {"damaged data", bad_crc, "ZIP bad CRC"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.label);
    host_ = std::make_shared<test::FakeHost>();
    downloads_.answer_with_zip(kUrl, c.zip);
    install("t1");
    auto const last = host_->progress().back();
    EXPECT_EQ(last["step"], "error");
    // Only part of the text is compared, so the message may carry more around the reason, such as
    // a prefix or the entry concerned.
    EXPECT_THAT(last["message"].get<std::string>(), HasSubstr(c.message));
    EXPECT_EQ(tree_of(skills_dir_), before);
  }
}

TEST_F(SkillInstall, NamesThatAreNotOneFolderAreRefused) {
  // Each name would mean no folder, the skills folder itself, its parent or a nested path. The
  // backslash and the colon are legal in Linux file names but are refused as well; on Windows they
  // separate folders and mark a drive.
  for (std::string const name : {"", "..", ".", "a/b", "a\\b", "c:d"}) {
    SCOPED_TRACE(name);
    host_ = std::make_shared<test::FakeHost>();
    // SKILL.md is the only entry and has no folder above it, so the name must come from its name
    // line. That line is read here without the --- fences around it.
    downloads_.answer_with_zip(kUrl, test::make_zip({file_entry("SKILL.md", "name: " + name)}));
    install("t1");
    auto const last = host_->progress().back();
    EXPECT_EQ(last["message"], "非法路径：目标不在 skills 目录内");
    // The refused name is not reported back: the error event leaves the field empty.
    EXPECT_EQ(last["name"], "");
    EXPECT_TRUE(fs::is_empty(skills_dir_));
  }
}

// A name is also shown and listed: it must read as one plain line, whether it comes from the
// archive's top folder or from its SKILL.md.
TEST_F(SkillInstall, NamesThatAreNotOnePlainLineAreRefused) {
  struct Case {
    std::string label;
    std::string name;
    // True for names that must get through. Those cases keep the rule from growing into a ban on
    // spaces or on everything outside ASCII.
    bool installs;
  };
  std::vector<Case> const cases = {
      {"line feed", "a\nb", false},        {"carriage return", "a\rb", false},
      {"tab", "a\tb", false},              {"escape", "a\x1b[31mb", false},
      {"delete", "a\x7f", false},          {"next line", "a\u0085b", false},
      {"line separator", "a\u2028b", false}, {"right-to-left override", "a\u202Eb", false},
      {"zero-width space", "a\u200Bb", false}, {"private use", "a\uE000", false},
      {"Chinese with a space", "数据 分析", true},
      {"symbols and an emoji", "pdf-tools_v2 (beta) \u2605\U0001F600", true},
  };
  for (auto const& c : cases) {
    // Entry names are decoded by the archive reader, which the plain ASCII ones pass unchanged.
    bool const ascii = std::all_of(c.name.begin(), c.name.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
    // Runs each name through both sources where possible. A tab is tried twice, the line feed only
    // as a top folder, and the zero-width space only in SKILL.md.
    for (bool const top_folder : {false, true}) {
      if (top_folder && !ascii) continue;
      if (!top_folder && c.name.find('\n') != std::string::npos) continue;  // a line feed ends SKILL.md's name line
      SCOPED_TRACE(c.label + (top_folder ? ", as the top folder" : ", in SKILL.md"));
      host_ = std::make_shared<test::FakeHost>();
      std::string const zip = top_folder ? test::make_zip({file_entry(c.name + "/SKILL.md", test::skill_md("x"))})
                                         : test::make_zip({file_entry("SKILL.md", "name: " + c.name)});
      downloads_.answer_with_zip(kUrl, zip);
      install("t1");
      auto const last = host_->progress().back();
      if (c.installs) {
        EXPECT_EQ(last["step"], "done") << last.dump();
        // An accepted name becomes the folder name unchanged, with its space or emoji kept.
        EXPECT_TRUE(fs::is_directory(skills_dir_ / c.name));
        fs::remove_all(skills_dir_ / c.name);
      } else {
        EXPECT_EQ(last["message"], "非法路径：目标不在 skills 目录内");
        EXPECT_TRUE(fs::is_empty(skills_dir_));
      }
    }
  }
}

// Skills have limits of their own, far below those of runtimes: a small archive can neither fill
// the skills folder nor flood it with files, and a refused one leaves nothing behind.
TEST_F(SkillInstall, ArchivesBeyondTheSkillLimitsAreRefused) {
  {
    // As installed: one entry beyond the skills' own count, far below what runtimes may hold.
    std::vector<test::FixtureEntry> many = {file_entry("demo/SKILL.md", test::skill_md("demo"))};
    // SKILL.md is entry 1, so the loop's f1 to f10000 bring the count to 10001. The last one,
    // f10000, is the first beyond the limit of 10000 and the one the message names.
    for (std::uint64_t i = 1; i <= zip::skill_archive_limits.max_entries; ++i) many.push_back(file_entry("demo/f" + std::to_string(i)));
    downloads_.answer_with_zip(kUrl, test::make_zip(many));
    install("t0");
    EXPECT_EQ(host_->progress().back()["message"], "操作失败: 条目 demo/f10000 超出条目数上限 10000");
    // The 10000 entries before it were within the limit, yet none of them may show up as an
    // installed skill.
    EXPECT_FALSE(fs::exists(skills_dir_ / "demo"));
  }
  archive_limits_.max_entries = 5;
  archive_limits_.max_total_bytes = 10'000;
  // Needed after the two changes above, so that the installs below run under the small limits.
  wire();
  // SKILL.md and f0 to f3 make exactly 5 entries, which is still allowed; f4 in the next list is
  // the sixth and is refused. The two lists together pin the limit as inclusive.
  std::vector<test::FixtureEntry> five = {file_entry("demo/SKILL.md", test::skill_md("demo"))};
  for (int i = 0; i < 4; ++i) five.push_back(file_entry("demo/f" + std::to_string(i)));
  std::vector<test::FixtureEntry> six = five;
  six.push_back(file_entry("demo/f4"));
  struct Case {
    std::string label;
    std::string zip;
    std::string message;  // empty: installed
  };
  std::vector<Case> const cases = {
      {"five entries", test::make_zip(five), ""},
      {"six entries", test::make_zip(six), "操作失败: 条目 demo/f4 超出条目数上限 5"},
      {"more bytes than the total",
       test::make_zip({file_entry("demo/SKILL.md", test::skill_md("demo")), file_entry("demo/big", std::string(10'001, 'b'))}),
       "操作失败: 条目 demo/big 超出解压总大小上限 10000 字节"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.label);
    // The case with five entries does install demo. Without this removal the later cases would
    // find that folder and fail their check that nothing was installed.
    fs::remove_all(skills_dir_ / "demo");
    host_ = std::make_shared<test::FakeHost>();
    downloads_.answer_with_zip(kUrl, c.zip);
    install("t1");
    auto const last = host_->progress().back();
    if (c.message.empty()) {
      EXPECT_EQ(last["step"], "done") << last.dump();
      continue;
    }
    EXPECT_EQ(last["step"], "error");
    EXPECT_EQ(last["message"], c.message);
    EXPECT_FALSE(fs::exists(skills_dir_ / "demo"));
  }
}

TEST_F(SkillInstall, EveryFailureEndsInOneErrorEvent) {
  struct Case {
    std::string label;
    // An empty optional registers no answer for the address, which the fake download reports as a
    // 404.
    std::optional<std::string> zip;      // nothing: the download fails
    std::string message;
  };
  std::vector<Case> const cases = {
      {"download", std::nullopt, "下载失败: 下载失败: HTTP 404 Not Found"},
      {"not an archive", std::string("<html>"), "无效的 zip 文件: Unrecognized archive format"},
      {"no name", test::make_zip({file_entry("a/x"), file_entry("b/y")}),
       "操作失败: zip 中未找到 SKILL.md，无法确定 Skill 名称"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.label);
    host_ = std::make_shared<test::FakeHost>();
    // Drops the previous case's answer, so a case without an archive cannot be served an old one.
    downloads_.answers.clear();
    if (c.zip) downloads_.answer_with_zip(kUrl, *c.zip);
    install("t9");
    auto const events = host_->progress();
    ASSERT_FALSE(events.empty());
    // All three failures happen before a name is known, so the name is empty. The whole event is
    // compared, which also fixes pct as null and both flags as true.
    EXPECT_EQ(events.back().dump(), common::OrderedJson({{"task_id", "t9"}, {"name", ""}, {"step", "error"},
                                                          {"message", c.message}, {"pct", nullptr},
                                                          {"done", true}, {"error", true}})
                                        .dump());
    // No earlier event may claim to be final or an error, so whoever follows the task can stop at
    // the first event with done set.
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
      EXPECT_FALSE(events[i]["done"].get<bool>());
      EXPECT_FALSE(events[i]["error"].get<bool>());
    }
  }
  EXPECT_EQ(syncs_, 0);
}

TEST_F(SkillInstall, CredentialOnlyForTheApiOrigin) {
  // Port and path are the same as in kUrl and only the host is written differently. That makes it
  // another origin, even though both names usually lead to the same machine.
  std::string const other = "http://localhost:9/market-api/skills/abc/download";
  downloads_.answer_with_zip(kUrl, demo_zip());
  downloads_.answer_with_zip(other, demo_zip());
  // Signing in comes before both installs, so the missing credential on the second call is due to
  // its address and not to a missing sign-in.
  sign_in("tok");
  install("t1", kUrl);
  install("t2", other);
  auto const calls = downloads_.seen();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].with_credential);
  EXPECT_FALSE(calls[1].with_credential);
}

TEST_F(SkillInstall, OneNameAtATimeAndFreeAgainAfterAFailure) {
  // A file where the skill's folder should be cannot be removed, so the first install waits
  // between removal tries while holding the name.
  test::write_file(skills_dir_ / "demo", "a file, not a folder");
  // Long pauses between the removal tries keep the first install busy while the second one runs
  // from start to end.
  timings_.remove_retry_delay_ms = 2000;
  wire();
  std::string const second = "http://127.0.0.1:9/market-api/skills/def/download";
  downloads_.answer_with_zip(kUrl, demo_zip());
  downloads_.answer_with_zip(second, demo_zip());
  test::LogCapture log;

  auto first = runtime::spawn(rt_, "first", install_skill_from_url(host_, "t1", kUrl));
  // An extracting event that carries the name means the first install has already taken it.
  // Starting the second one sooner could let it win the name.
  ASSERT_TRUE(host_->wait_until([](auto const& events) {
    return !events.empty() && events.back()["step"] == "extracting" && events.back()["name"] == "demo";
  }));
  // Another task and another address but the same archive, so what collides is the skill name
  // found inside. This install runs to its end here and is refused without waiting for the first.
  install("t2", second);
  ASSERT_TRUE(host_->wait_for_final("t1"));
  (void)first.wait();

  std::vector<common::OrderedJson> finals;
  for (auto const& e : host_->progress())
    if (e["done"].get<bool>()) finals.push_back(e);
  // One final event per task, the refused one first, because t1 is still between its removal tries
  // when t2 gives up.
  ASSERT_EQ(finals.size(), 2u);
  EXPECT_EQ(finals[0]["task_id"], "t2");
  EXPECT_EQ(finals[0]["name"], "demo");
  EXPECT_EQ(finals[0]["message"], "'demo' 正在安装中");
  EXPECT_TRUE(log.contains("[Skills] 'demo' 正在安装中，跳过重复请求"));
  EXPECT_EQ(finals[1]["task_id"], "t1");
  EXPECT_EQ(finals[1]["message"], "删除旧版本失败: 删除目录 " + (skills_dir_ / "demo").string() +
                                      " 失败（已重试3次）: Not a directory (os error 20)");
  EXPECT_EQ(syncs_, 0);

  // With the blocking file gone, a third install under the same name succeeds, which it could not
  // if the failed one had kept the name.
  fs::remove(skills_dir_ / "demo");
  install("t3");
  EXPECT_EQ(host_->progress().back()["step"], "done");
  EXPECT_EQ(syncs_, 1);
}

TEST_F(SkillInstall, AThrowEndsInOneFinalEventAndFreesTheName) {
  struct Case {
    std::string label;
    // Runs inside the loop, after the new host and the normal answer are in place. The lambdas
    // capture by reference, so a hook lands in the current case's host.
    std::function<void()> arrange;
    std::string final_step;
    std::string final_name;
    std::string message;
  };
  std::vector<Case> const cases = {
      {"download throws", [&] {
         test::FakeDownloads::Answer answer;
         answer.throws = true;
         downloads_.answers[kUrl] = answer;
       },
       "error", "", "安装失败: std::bad_alloc"},
      {"throw once the name is taken", [&] {
         // Lets the download and the first, nameless extracting event pass, and throws at the one
         // with a name. The final event therefore has to carry "demo".
         host_->throw_on = [](common::OrderedJson const& e) { return e["step"] == "extracting" && e["name"] != ""; };
       },
       "error", "demo", "安装失败: event bus gone"},
      {"publication throws after the end", [&] { sync_throws_ = true; }, "done", "demo", "demo 安装完成"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.label);
    host_ = std::make_shared<test::FakeHost>();
    downloads_.answer_with_zip(kUrl, demo_zip());
    sync_throws_ = false;
    c.arrange();
    install("t1");
    std::vector<common::OrderedJson> finals;
    for (auto const& e : host_->progress())
      if (e["done"].get<bool>()) finals.push_back(e);
    // Counts events with done set instead of looking at the last one, so a second final event
    // after the first is caught as well.
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0]["step"], c.final_step);
    EXPECT_EQ(finals[0]["name"], c.final_name);
    EXPECT_EQ(finals[0]["message"], c.message);
    EXPECT_EQ(finals[0]["error"].get<bool>(), c.final_step == "error");

    // The name is free again at once.
    host_ = std::make_shared<test::FakeHost>();
    // Together with the new host, which has no throw_on hook, this clears what the case arranged.
    // An error of t2 would then mean that the name is still held.
    sync_throws_ = false;
    downloads_.answer_with_zip(kUrl, demo_zip());
    install("t2");
    EXPECT_EQ(host_->progress().back()["step"], "done");
  }
}

class InstallCommand : public SkillInstall {
 protected:
  // Holds only for hashes made of plain characters; the command escapes others, so their address
  // has to be written out by a test.
  std::string url_for(std::string const& hash) { return "http://127.0.0.1:9/market-api/skills/" + hash + "/download"; }
  // Success only means that the install was accepted and started. How it ended is known after
  // wait_for_final with the same hash.
  AppResult<void> command(std::string const& hash, std::optional<bool> open_window) {
    return run(install_skill_cmd(host_, hash, open_window));
  }
};

TEST_F(InstallCommand, WindowRules) {
  struct Case {
    std::string label;
    std::optional<bool> open_window;
    // What the host answers when asked for the window: true for a newly created one, false for one
    // already open, or an error.
    Result<bool> window_answer;
    std::size_t window_calls;
    std::size_t ready_waits;
  };
  std::vector<Case> const cases = {
      {"no window asked for", false, true, 0, 0},
      {"absent counts as true, window created", std::nullopt, true, 1, 1},
      {"window already open", true, false, 1, 0},
      {"window failed", true, Result<bool>(fail("Failed to create skills window: gone")), 1, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.label);
    host_ = std::make_shared<test::FakeHost>();
    host_->window_answer = c.window_answer;
    // The position in the list gives each case its own hash, h0 to h3, so none can be refused
    // because an earlier one is still being released. This works only while c is a reference into
    // the vector; for a copy the subtraction would be meaningless.
    std::string const hash = "h" + std::to_string(&c - cases.data());
    downloads_.answer_with_zip(url_for(hash), demo_zip());
    auto answered = command(hash, c.open_window);
    // Holds for the failed window too: trouble with the window neither fails the command nor stops
    // the install.
    ASSERT_TRUE(answered) << answered.error().message();
    ASSERT_TRUE(host_->wait_for_final(hash));
    EXPECT_EQ(host_->progress().back()["step"], "done");
    auto const windows = host_->windows();
    ASSERT_EQ(windows.size(), c.window_calls);
    if (!windows.empty()) {
      EXPECT_EQ(windows[0].label, "skills");
      EXPECT_EQ(windows[0].page, "/skills.html");
      EXPECT_EQ(windows[0].title, "Skills 管理");
      EXPECT_EQ(windows[0].width, 700);
      EXPECT_EQ(windows[0].height, 550);
    }
    auto const waits = host_->ready_waits();
    // Only a window created by this very call is waited for. One that was already open, or could
    // not be opened, gets no wait.
    ASSERT_EQ(waits.size(), c.ready_waits);
    if (!waits.empty()) {
      EXPECT_EQ(waits[0], std::make_pair(std::string("skill:window-ready"), std::uint64_t{8}));
    }
  }
}

TEST_F(InstallCommand, AnInstalledVersionIsRefusedByItsFolderName) {
  // The folder and the name inside SKILL.md differ on purpose: the refusal has to quote
  // "my-folder", where the skill lies, and not "demo".
  test::write_file(skills_dir_ / "my-folder" / "SKILL.md", "---\nname: demo\ndescription: d\n---\n");
  auto refused = command("ee31c2924b7de27016515b74e7fd7bf14a39807c4bec00265886f3a3e4188bea", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().payload().dump(),
            R"({"message":"操作失败: [ALREADY_INSTALLED] 'my-folder' 已安装，无需重复安装","type":"generic"})");
  // The refusal comes before anything is fetched.
  EXPECT_THAT(downloads_.seen(), IsEmpty());

  // The same digits in upper case do not count as the installed version, so the call is accepted.
  // No archive is registered for it, so the test waits for an end of the install and does not ask
  // for success.
  std::string const upper = "EE31C2924B7DE27016515B74E7FD7BF14A39807C4BEC00265886F3A3E4188BEA";
  EXPECT_TRUE(command(upper, false));
  EXPECT_TRUE(host_->wait_for_final(upper));
}

TEST_F(InstallCommand, ASecondCallForARunningHashIsRefused) {
  test::Gate gate;
  test::FakeDownloads::Answer held;
  std::string const zip = demo_zip();
  held.chunks = {zip};
  held.total = zip.size();
  // Holds the download of h1 until the gate opens, so its install is certain to be running during
  // the calls in between.
  held.gate = &gate;
  downloads_.answers[url_for("h1")] = held;
  // A different skill name as well as a different hash, so h2 can clash with h1 in neither.
  downloads_.answer_with_zip(url_for("h2"), test::make_zip({file_entry("other/SKILL.md", "name: other")}));

  ASSERT_TRUE(command("h1", false));
  // Makes sure h1 has reached its download and is held there before the second call is tried.
  ASSERT_TRUE(gate.wait_for_waiters(1));
  auto refused = command("h1", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "操作失败: [INSTALLING] 正在安装中，请勿重复触发");
  // Goes through while h1 is still held, which shows that the refusal is per hash and does not
  // block all installs.
  ASSERT_TRUE(command("h2", false));
  ASSERT_TRUE(host_->wait_for_final("h2"));

  gate.open();
  ASSERT_TRUE(host_->wait_for_final("h1"));
  // The hash is released once the task has returned; a refused call changes nothing, so asking
  // again until it is accepted is safe.
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool accepted = false;
  while (!accepted && std::chrono::steady_clock::now() < deadline) {
    auto again = command("h1", false);
    accepted = static_cast<bool>(again);
    if (!accepted) {
      ASSERT_EQ(again.error().message(), "操作失败: [INSTALLING] 正在安装中，请勿重复触发");
    }
  }
  EXPECT_TRUE(accepted);
  // Asks for two final events, one from the held install and one from the repeat. Waiting for one
  // would return at once on the old event, while the repeat was still running.
  ASSERT_TRUE(host_->wait_for_final("h1", 2));
}

TEST_F(InstallCommand, AThrowingInstallReleasesItsHash) {
  test::FakeDownloads::Answer answer;
  answer.throws = true;
  downloads_.answers[url_for("h1")] = answer;
  // The throw happens in the background task, so the command itself still reports success, and the
  // failure appears only as the final event.
  ASSERT_TRUE(command("h1", false));
  ASSERT_TRUE(host_->wait_for_final("h1"));
  EXPECT_EQ(host_->progress().back()["message"], "安装失败: std::bad_alloc");

  downloads_.answer_with_zip(url_for("h1"), demo_zip());
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  AppResult<void> again = command("h1", false);
  // The final event goes out before the hash is released, so a refusal with this message is
  // expected for a short while. Any other error ends the test at once.
  while (!again && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(again.error().message(), "操作失败: [INSTALLING] 正在安装中，请勿重复触发");
    again = command("h1", false);
  }
  ASSERT_TRUE(again);
  ASSERT_TRUE(host_->wait_for_final("h1", 2));
  EXPECT_EQ(host_->progress().back()["step"], "done");
}

TEST_F(InstallCommand, AddressFromTheBaseWithItsSlashesTrimmed) {
  // The path /root must be kept and the three slashes must go: joined with /market-api, the
  // address has exactly one slash between them.
  set_api_base("http://127.0.0.1:9/root///");
  test::LogCapture log;
  std::string const url = "http://127.0.0.1:9/root/market-api/skills/abc/download";
  downloads_.answer_with_zip(url, demo_zip());
  ASSERT_TRUE(command("abc", false));
  ASSERT_TRUE(host_->wait_for_final("abc"));
  ASSERT_EQ(downloads_.seen().size(), 1u);
  EXPECT_EQ(downloads_.seen()[0].url, url);
  EXPECT_TRUE(log.contains("[Skills] Installing skill: hash=abc, url=" + url));

  // A hash is one path segment of the address, whatever it holds.
  ASSERT_TRUE(command("../x?y", false));
  // The task id is the hash as given; only the address carries the escaped form.
  ASSERT_TRUE(host_->wait_for_final("../x?y"));
  // Dots, slash and question mark are all escaped. Left as they are, "../" would climb out of the
  // skills path and "?" would start a query.
  EXPECT_EQ(downloads_.seen()[1].url, "http://127.0.0.1:9/root/market-api/skills/%2E%2E%2Fx%3Fy/download");
}

// Uses the shared fixture unchanged: a removal reports through its return value and not through
// progress events, so no host is needed.
class SkillRemoval : public test::SkillsEnv {};

TEST_F(SkillRemoval, RemovesTheFolderAndPublishes) {
  test::write_file(skills_dir_ / "demo" / "SKILL.md", test::skill_md("demo"));
  test::write_file(skills_dir_ / "other" / "sub" / "f.txt", "f");
  test::LogCapture log;
  ASSERT_TRUE(run(uninstall_skill_cmd("demo")));
  EXPECT_FALSE(fs::exists(skills_dir_ / "demo"));
  EXPECT_EQ(syncs_, 1);
  EXPECT_TRUE(log.contains("[Skills] Uninstalling skill: demo"));
  EXPECT_TRUE(log.contains("[Skills] Skill 'demo' uninstalled"));
  EXPECT_TRUE(log.contains("[Skills] NATS sync triggered after uninstall"));

  // A name may also be a path to a folder deeper inside. Only that folder goes, and its parent
  // stays even though it is now empty.
  ASSERT_TRUE(run(uninstall_skill_cmd("other/sub")));
  EXPECT_FALSE(fs::exists(skills_dir_ / "other" / "sub"));
  EXPECT_TRUE(fs::exists(skills_dir_ / "other"));

  // Removing a skill that is already gone is an error that names it, not a silent success.
  auto again = run(uninstall_skill_cmd("demo"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "操作失败: Skill 'demo' 不存在");
}

TEST_F(SkillRemoval, OnlyFoldersStrictlyInsideTheSkillsFolder) {
  fs::path const outside = tmp_.path() / "outside";
  test::write_file(outside / "precious.txt", "keep");
  // The link lies inside the skills folder but its target does not, so a check of the path text
  // alone would let it through.
  fs::create_directory_symlink(outside, skills_dir_ / "escape");
  std::string const refused = "操作失败: 非法路径：目标不在 skills 目录内";
  struct Case {
    std::string name;
    std::string message;
  };
  // "." and "../skills" both lead to the skills folder itself, which may not be removed either.
  // The last case is outside too but does not exist, and gets the "not there" message, so
  // existence is settled before the location.
  std::vector<Case> const cases = {
      {"", refused},
      {".", refused},
      {"..", refused},
      {"../skills", refused},
      {outside.string(), refused},
      {"escape", refused},
      {(tmp_.path() / "nowhere").string(), "操作失败: Skill '" + (tmp_.path() / "nowhere").string() + "' 不存在"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto removed = run(uninstall_skill_cmd(c.name));
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message(), c.message);
  }
  // Neither the target's content nor the link itself may be touched by the refused call.
  EXPECT_EQ(test::read_file(outside / "precious.txt"), "keep");
  EXPECT_TRUE(fs::is_symlink(skills_dir_ / "escape"));
  EXPECT_EQ(syncs_, 0);
}

TEST_F(SkillRemoval, AFileIsNoSkillFolder) {
  // The file lies inside the skills folder, so the location check lets it pass. The removal then
  // fails because it works on folders only, and the file must still be there after all tries.
  test::write_file(skills_dir_ / "env.json", "{}");
  auto removed = run(uninstall_skill_cmd("env.json"));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "操作失败: 删除失败: 删除目录 " + (skills_dir_ / "env.json").string() +
                                           " 失败（已重试3次）: Not a directory (os error 20)");
  EXPECT_TRUE(fs::exists(skills_dir_ / "env.json"));
  EXPECT_EQ(syncs_, 0);
}

}  // namespace
}  // namespace norvel::skills
