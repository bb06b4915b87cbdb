// The Python probe, the pip shims and the preset Python package.
#include "runtime_manager/preset_package.hpp"
#include "runtime_manager/python_probe.hpp"

#include "sim/downloads/archive_builder.hpp"
#include "support/log_capture.hpp"
#include "support/proc_tree.hpp"
#include "unit/runtimes/runtimes_sandbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace norvel::runtimes {
namespace {

namespace fs = std::filesystem;
using norvel::test::file_item;
using norvel::test::folder_item;
using norvel::test::LogCapture;
using norvel::test::RuntimesSandbox;
using norvel::test::special_item;
using norvel::test::symlink_item;
using ::testing::HasSubstr;

// Fake python3 scripts and hand-made archives are put into a private sandbox, and the outcome is
// read from return values, files left behind and log lines. The probe tests vary what the script
// prints, how it exits and how long it runs, as the sandbox's bin folder is the whole PATH. The
// shim tests look at what appears beside a bundled interpreter. The preset tests write an archive,
// extract it and check both the install folder and its .tmp neighbour, so a failed extraction can
// be told from a finished one.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

TEST(PythonProbe, OwnInterpreterAnswersWithoutStartingAnything) {
  RuntimesSandbox box;
  box.add_runtime_python();
  LogCapture log;
  EXPECT_TRUE(probe_system_python());
  // The probe's own log lines carry this word, so its absence shows that the bundled interpreter
  // was enough and no python3 was tried.
  EXPECT_FALSE(log.contains("探活")) << log.joined();
}

// The bundled case exits with 0 and prints a path, yet is refused for where that path lies. The
// path is printed in upper case, so the comparison with the runtimes folder has to ignore case,
// while the log quotes it as printed.
TEST(PythonProbe, SystemPythonMustPassTheScriptAndLieOutsideTheRuntimesFolder) {
  RuntimesSandbox box;
  struct Case {
    std::string name;
    std::string script;
    bool usable;
    std::string line;
  } const cases[] = {
      {"accepted", "echo /opt/py/bin/python3.11", true, "[PythonBootstrap] 复用本机 Python: /opt/py/bin/python3.11"},
      {"too old", "echo 'AssertionError: 3.9.1' >&2; exit 1", false,
       "[PythonBootstrap] 系统 python 不可用（exit=Some(1)），走 uv 兜底"},
      {"bundled", "echo " + upper(box.runtimes().string()) + "/uv-python/x/bin/python3", false,
       "[PythonBootstrap] 系统 python 命中 bundled 路径 " + upper(box.runtimes().string()) + "/uv-python/x/bin/python3"},
  };
  for (auto const& c : cases) {
    // Each case overwrites the same program, so every pass of the loop must start it afresh; an
    // answer remembered from an earlier case would fail the next one.
    RuntimesSandbox::write_program(box.bin() / "python3", "#!/bin/sh\n" + c.script + "\n");
    LogCapture log;
    EXPECT_EQ(probe_system_python(), c.usable) << c.name;
    EXPECT_TRUE(log.contains(c.line)) << c.name << "\n" << log.joined();
  }

  // The check script goes as the argument of -c, and the output is quoted in the log.
  RuntimesSandbox::write_program(box.bin() / "python3", "#!/bin/sh\necho \"$1 $2\"\necho warn >&2\n");
  LogCapture log;
  probe_system_python();
  EXPECT_TRUE(log.contains("[PythonBootstrap] 探活返回: exit=Some(0), stdout=\"-c " + probe_script() +
                           "\", stderr_tail=\"warn\""))
      << log.joined();
  EXPECT_THAT(probe_script(), HasSubstr("assert sys.version_info[:2] >= (3,10)"));

  // PATH holds only this folder, so removing the file makes the start itself fail, which is logged
  // differently from a script that ran and failed.
  fs::remove(box.bin() / "python3");
  LogCapture missing;
  EXPECT_FALSE(probe_system_python());
  EXPECT_TRUE(missing.contains("[PythonBootstrap] 探活 spawn 失败（PATH 无 python3）: No such file or directory (os error 2)"))
      << missing.joined();
}

TEST(PythonProbe, APythonThatNeverAnswersIsNotUsableOnceItsLimitHasRunOut) {
  RuntimesSandbox box;
  // What the script started holds the output pipes as well: the probe can answer only once the
  // whole group is gone.
  RuntimesSandbox::write_program(box.bin() / "python3", "#!/bin/sh\n/bin/sleep 600 &\n/bin/sleep 600\n");
  LogCapture log;
  // The limit of 200 ms is far below the 600 s sleeps, so the answer can only come from the time
  // limit. The log must then hold the timeout line and no result line.
  EXPECT_FALSE(probe_system_python(std::chrono::milliseconds(200)));
  EXPECT_TRUE(log.contains("[PythonBootstrap] 探活超时（200 ms 内无结果），系统 python 视为不可用")) << log.joined();
  EXPECT_FALSE(log.contains("探活返回")) << log.joined();
}

TEST(PythonProbe, AProbeBegunEarlyAnswersItsFirstTakerOnly) {
  RuntimesSandbox box;
  // The script appends one line here for each start, which lets the test count runs and not just
  // answers.
  auto const count = box.bin() / "runs";
  RuntimesSandbox::write_program(box.bin() / "python3",
                                 "#!/bin/sh\necho run >> '" + count.string() + "'\necho /opt/py/bin/python3\n");
  EXPECT_FALSE(take_early_python_probe().has_value());
  {
    EarlyPythonProbe early(std::chrono::seconds(30));
    // The result is handed out once: the first take empties it, so the second gets nothing
    // although the owner is still alive.
    EXPECT_EQ(take_early_python_probe(), std::optional<bool>(true));
    EXPECT_FALSE(take_early_python_probe().has_value());
  }
  // One left untaken ends with its owner, which waits for its run: nothing is left to take and
  // no run goes on behind it.
  { EarlyPythonProbe untaken(std::chrono::seconds(30)); }
  EXPECT_FALSE(take_early_python_probe().has_value());
  std::ifstream in(count);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // One line comes from the probe that was taken and one from the untaken probe. The takes that
  // found nothing added no run of their own.
  EXPECT_EQ(all, "run\nrun\n");
}

// 0 when a probe running at the program's end is killed with what it started and answers false
// without a result line, and a later probe answers false at once.
int probe_at_the_programs_end() {
  RuntimesSandbox box;
  auto pids = box.bin() / "pids";
  // The shell writes its own pid and that of its background sleep, in that order, which is the
  // order they are read back below. The sleep is started first, so both processes exist once the
  // pids are written.
  RuntimesSandbox::write_program(box.bin() / "python3",
                                 "#!/bin/sh\n/bin/sleep 600 &\necho $$ $! > " + pids.string() + "\n/bin/sleep 600\n");
  auto started = std::chrono::steady_clock::now();
  std::thread ender([&] {
    while (!fs::exists(pids) || fs::file_size(pids) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    end_probes_for_exit();
  });
  LogCapture log;
  // The limit is five minutes and the script sleeps for ten, so an answer within one minute can
  // only be due to end_probes_for_exit called from the other thread.
  bool const first = probe_system_python(std::chrono::minutes(5));
  ender.join();
  bool const later = probe_system_python(std::chrono::minutes(5));
  bool const quick = std::chrono::steady_clock::now() - started < std::chrono::minutes(1);
  std::ifstream in(pids);
  int shell = 0;
  int helper = 0;
  in >> shell >> helper;
  // A killed process may linger as a zombie until its parent collects it.
  auto gone = [](int pid) {
    auto const stat = norvel::test::proc_stat(pid);
    return !stat || stat->state == 'Z';
  };
  auto const helper_gone = [&] {
    // The helper is the shell's child, not the test's, so its end may show a little later. It is
    // polled up to 500 times at 10 ms, about 5 s, while the shell is checked just once.
    for (int i = 0; i < 500 && !gone(helper); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return gone(helper);
  };
  bool const quiet = !log.contains("探活超时") && !log.contains("探活返回");
  // The conditional binds more loosely than &&, so 0 is returned only when every check holds.
  // shell > 0 rejects a pid file that could not be read, which would leave the pid at 0 or unset
  // by the script.
  return !first && !later && quick && shell > 0 && gone(shell) && helper_gone() && quiet ? 0 : 1;
}

TEST(PythonProbeDeathTest, TheProgramsEndKillsARunningProbeAndAnswersLaterOnesAtOnce) {
  // The end holds for the rest of the process, so it is tried in a child process of its own.
  EXPECT_EXIT(std::exit(probe_at_the_programs_end()), ::testing::ExitedWithCode(0), "");
}

TEST(PipShims, WrittenOnlyWhereMissing) {
  RuntimesSandbox box;
  {
    LogCapture log;
    ensure_pip_shims();
    EXPECT_TRUE(log.contains("[PythonBootstrap] ensure_pip_shims: 无 bundled python，跳过（复用系统 python 场景）"));
  }
  auto python = box.add_runtime_python();
  fs::path const bin = python / "bin";
  // This pip3 has content no shim would have, so reading it back unchanged shows that a present
  // file is left alone while the missing pip beside it is written.
  RuntimesSandbox::write(bin / "pip3", "custom");
  LogCapture log;
  ensure_pip_shims();
  EXPECT_EQ(RuntimesSandbox::read(bin / "pip3"), "custom");
  EXPECT_EQ(RuntimesSandbox::read(bin / "pip"), pip_shim_content());
  // The shim is meant to be run by name, so the owner's execute bit matters as much as the
  // content.
  EXPECT_NE(fs::status(bin / "pip").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_TRUE(log.contains("[PythonBootstrap] ensure_pip_shims: 已生成 " + (bin / "pip").string()));

  // With pip present nothing is written, even where pip3 is missing.
  fs::remove(bin / "pip3");
  LogCapture again;
  ensure_pip_shims();
  EXPECT_FALSE(fs::exists(bin / "pip3"));
  EXPECT_TRUE(again.contains("[PythonBootstrap] ensure_pip_shims: 已存在 pip.exe，跳过 shim"));
}

// The archive and the folder it unpacks into both lie in the sandbox's runtimes folder. The two
// methods only build paths and create nothing, so a test that writes no archive runs without a
// package.
class PresetPackage : public ::testing::Test {
 protected:
  fs::path package() const { return box.runtimes() / "python-bundle" / "cpython-3.11.14.tar.gz"; }
  fs::path install() const { return box.runtimes() / "uv-python" / "cpython-3.11.14-linux-x86_64-gnu"; }
  RuntimesSandbox box;
};

TEST_F(PresetPackage, UnpacksWithoutTheLeadingFolderAndReplacesAnOldInstall) {
  // The old install has a file the archive lacks. Unpacking over the old folder would leave it
  // there, so its absence later shows that the folder was replaced as a whole.
  RuntimesSandbox::write(install() / "stale", "old");
  RuntimesSandbox::write(package(), norvel::test::make_tar_gz({folder_item("python"), folder_item("python/bin"),
                                                               file_item("python/bin/python3", "#!/bin/sh\n", 0755),
                                                               file_item("python/lib/os.py", "")}));
  LogCapture log;
  auto outcome = try_extract();
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(*outcome, PresetOutcome::ready);
  EXPECT_TRUE(fs::exists(install() / "bin" / "python3"));
  EXPECT_TRUE(fs::exists(install() / "lib" / "os.py"));
  EXPECT_FALSE(fs::exists(install() / "stale"));
  // No .tmp folder may remain beside the install after success either.
  EXPECT_FALSE(fs::exists(install().string() + ".tmp"));
  EXPECT_TRUE(log.contains("[PythonBootstrap] 找到预置包(runtimes): " + package().string()));
  EXPECT_TRUE(log.contains("[PythonBootstrap] 预置包解压完成, python.exe 存在=true, is_ready=true"));
}

// The escaping entries show when the leading folder comes off: python/../../escaped is reported as
// ../../escaped, so python/ is removed before the path is judged, while the absolute path is
// reported in full. With ./ in front, the interpreter does not end up at bin/python3, and the
// error names that expected place.
TEST_F(PresetPackage, FailuresNameTheirStep) {
  struct Case {
    std::string name;
    std::vector<norvel::test::ArchiveItem> items;
    std::string error;
  } const cases[] = {
      {"current-folder prefix is not stripped", {file_item("./python/bin/python3", "", 0755)},
       "预置包解压后未找到 python 可执行文件: " + (install() / "bin" / "python3").string()},
      {"parent component", {file_item("python/ok", ""), file_item("python/../../escaped", "")}, "预置包含非法路径(穿越): ../../escaped"},
      {"absolute path", {file_item((box.root() / "escaped").string(), "")}, "预置包含非法路径(穿越): " + (box.root() / "escaped").string()},
  };
  for (auto const& c : cases) {
    RuntimesSandbox::write(package(), norvel::test::make_tar_gz(c.items));
    auto outcome = try_extract();
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().message, c.error) << c.name;
    EXPECT_FALSE(fs::exists(box.root() / "escaped")) << c.name;
    // The install folder lies two levels below the runtimes folder, so ../../escaped would land
    // here. The absolute entry would land in the sandbox's root, which the check before this one
    // covers.
    EXPECT_FALSE(fs::exists(box.runtimes() / "escaped")) << c.name;
  }
  RuntimesSandbox::write(package(), "not a tar");
  EXPECT_THAT(try_extract().error().message, HasSubstr("遍历 tar 条目失败: "));
}

TEST_F(PresetPackage, AHostileOrDamagedPackageIsRefusedAndTheEarlierInstallStays) {
  // An earlier, unusable install (no interpreter): the extraction runs, and what it fails leaves this.
  RuntimesSandbox::write(install() / "lib" / "earlier.py", "earlier");
  std::string damaged = norvel::test::make_tar_gz({file_item("python/bin/python3", std::string(4000, 'p'), 0755)});
  // A gzip stream ends with eight bytes, a four-byte checksum and a four-byte length, so this
  // alters the first checksum byte. XOR with a nonzero value always changes it. The compressed
  // data stays whole, and the fault shows only at the very end, after the entries could be read.
  damaged[damaged.size() - 8] = static_cast<char>(damaged[damaged.size() - 8] ^ 0x5a);
  struct Case {
    std::string name;
    std::string package;
    std::string error;
  } const cases[] = {
      {"link out", norvel::test::make_tar_gz({file_item("python/bin/python3", "", 0755), symlink_item("python/etc", "/etc")}),
       "预置包含非法路径(穿越): etc"},
      {"device", norvel::test::make_tar_gz({special_item("python/null", norvel::test::ArchiveItem::Kind::char_device)}),
       "条目不是文件、目录或链接: null"},
      {"second entry of a name", norvel::test::make_tar_gz({file_item("python/a", "1"), file_item("python/a", "2")}),
       "条目重复: a"},
      {"bad trailer", damaged, "遍历 tar 条目失败: gzip: incorrect data check"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimesSandbox::write(package(), c.package);
    auto outcome = try_extract();
    ASSERT_FALSE(outcome);
    EXPECT_THAT(outcome.error().message, HasSubstr(c.error));
    // The earlier file must survive every case, including the damaged archive whose entries are
    // all well formed, so the old install may not be removed before the whole archive has been
    // read.
    EXPECT_EQ(RuntimesSandbox::read(install() / "lib" / "earlier.py"), "earlier");
    EXPECT_FALSE(fs::exists(install().string() + ".tmp"));
  }
}

TEST_F(PresetPackage, NothingHappensWithoutAPackageOrWhenPythonIsUsable) {
  LogCapture log;
  EXPECT_EQ(try_extract().value(), PresetOutcome::no_package);
  EXPECT_TRUE(log.contains("[PythonBootstrap] 未找到预置 Python 包"));

  // The usable interpreter sits in a folder with another version than install() names, so
  // readiness does not depend on that one folder.
  box.add_runtime_python("cpython-3.11.9-linux-x86_64-gnu");
  // This text is no archive and would make the extraction fail if it were opened; the ready
  // outcome shows that it was skipped.
  RuntimesSandbox::write(package(), "never read");
  EXPECT_EQ(try_extract().value(), PresetOutcome::ready);
  EXPECT_FALSE(fs::exists(install()));
  EXPECT_TRUE(log.contains("[PythonBootstrap] try_extract: python 已就绪，跳过预置解压"));
}

}  // namespace
}  // namespace norvel::runtimes
