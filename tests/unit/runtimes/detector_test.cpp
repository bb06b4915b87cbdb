// Where runtimes are found: the runtimes folder itself, detection, launch commands, PATH entries.
#include "runtime_manager/detector.hpp"
#include "runtime_manager/layout.hpp"
#include "runtime_manager/preset_package.hpp"
#include "support/log_capture.hpp"
#include "unit/runtimes/runtimes_sandbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace norvel::runtimes {
namespace {

namespace fs = std::filesystem;
using norvel::test::RuntimesSandbox;
using ::testing::ElementsAre;

TEST(RuntimeLayout, FolderBesideTheExecutableOrInTheDeveloperCheckout) {
  norvel::test::TempFolder tmp;
  fs::path const checkout = tmp.path() / "norvel-desktop";
  fs::path const deep = checkout / "target" / "debug";
  fs::create_directories(deep);

  // Nothing beside the executable: the checkout two levels up holds the folder, existing or not.
  EXPECT_EQ(runtimes_dir_for_exe_dir(deep, "norvel-desktop"), checkout / "runtimes");
  // An entry beside the executable wins, whatever kind of entry it is.
  RuntimesSandbox::write(deep / "runtimes", "");
  EXPECT_EQ(runtimes_dir_for_exe_dir(deep, "norvel-desktop"), deep / "runtimes");
  // No checkout within the executable folder and its four nearest ancestors.
  fs::path const too_deep = checkout / "a" / "b" / "c" / "d" / "e";
  fs::create_directories(too_deep);
  EXPECT_EQ(runtimes_dir_for_exe_dir(too_deep, "norvel-desktop"), too_deep / "runtimes");
  EXPECT_EQ(runtimes_dir_for_exe_dir(checkout / "a" / "b" / "c" / "d", "norvel-desktop"), checkout / "runtimes");
}

TEST(RuntimeLayout, PresetPackageOfADeveloperCheckout) {
  norvel::test::TempFolder tmp;
  fs::path const checkout = tmp.path() / "norvel-desktop";
  fs::path const exe = checkout / "target" / "release" / "app";
  fs::create_directories(exe.parent_path());
  EXPECT_FALSE(dev_layout_package(exe, "norvel-desktop"));
  fs::path const package = checkout / "runtimes" / "python-bundle" / "cpython-3.11.14.tar.gz";
  RuntimesSandbox::write(package, "x");
  EXPECT_EQ(dev_layout_package(exe, "norvel-desktop"), package);
  EXPECT_FALSE(dev_layout_package(exe, "other-name"));
}

TEST(RuntimeLayout, OwnPythonIsTheGreatestNameInByteOrder) {
  RuntimesSandbox box;
  EXPECT_FALSE(find_runtime_python());
  fs::path const uv_python = box.runtimes() / "uv-python";
  box.add_runtime_python("cpython-3.11.14-linux-x86_64-gnu");
  fs::create_directories(uv_python / "cpython-3.11.9-linux-x86_64-gnu");  // no interpreter: not examined here
  fs::create_directories(uv_python / "cpython-3.12.1-linux-x86_64-gnu");
  fs::create_directories(uv_python / "cpython-3.1");
  RuntimesSandbox::write(uv_python / "cpython-3.11.99-file", "not a folder");

  EXPECT_EQ(find_runtime_python(), uv_python / "cpython-3.11.9-linux-x86_64-gnu");
  EXPECT_EQ(uv_python_dir().value(), uv_python);
}

TEST(Detection, PathSearchSkipsShadowFoldersAndNonExecutables) {
  RuntimesSandbox box;
  fs::path const shadow = box.root() / "Some-Runtimes" / "bin";
  fs::path const store = box.root() / "WindowsApps";
  fs::path const plain = box.root() / "plain";
  RuntimesSandbox::write_program(shadow / "tool", "#!/bin/sh\n");
  RuntimesSandbox::write_program(store / "tool", "#!/bin/sh\n");
  RuntimesSandbox::write(box.bin() / "tool", "not executable");
  RuntimesSandbox::write_program(plain / "tool", "#!/bin/sh\n");
  box.env().set("PATH", shadow.string() + "::" + store.string() + ":" + box.bin().string() + ":" + plain.string());

  EXPECT_EQ(find_in_system_path("tool"), plain / "tool");
  EXPECT_FALSE(find_in_system_path("absent"));
  EXPECT_FALSE(find_in_system_path("plain/tool"));
}

// Test names stay clear of the word the PATH search skips: the scratch folder is named after them.
TEST(Detection, TheOwnCopyWinsOverPathAndAHitInsideItsFolderIsNoSystemCopy) {
  RuntimesSandbox box;
  // A runtimes folder whose own name the PATH search does not skip, so only detection's own
  // check can keep its copies from counting as system-wide.
  fs::path const store = box.root() / "rt-store";
  box.env().set("NORVEL_RUNTIMES_DIR", store.string());
  RuntimesSandbox::write_program(store / "python-executor" / "uv" / "uv", "#!/bin/sh\n");
  RuntimesSandbox::write_program(store / "nodejs" / "bin" / "node", "#!/bin/sh\n");
  box.env().set("PATH", (store / "nodejs" / "bin").string() + ":" + box.bin().string());
  // System-wide copies of both, as a desktop with its own uv and node has them.
  RuntimesSandbox::write_program(box.bin() / "uv", "#!/bin/sh\n");
  RuntimesSandbox::write_program(box.bin() / "node", "#!/bin/sh\n");

  norvel::test::LogCapture log;
  auto detected = detect_all_runtimes();
  ASSERT_EQ(detected.size(), 2u);
  EXPECT_EQ(detected[0].name, "uv");
  EXPECT_EQ(detected[0].status, RuntimeStatus(Local{store / "python-executor" / "uv"}));
  EXPECT_EQ(detected[1].name, "node");
  EXPECT_EQ(detected[1].display_name, "Node.js");
  EXPECT_EQ(detected[1].status, RuntimeStatus(Local{store / "nodejs" / "bin"}));
  EXPECT_TRUE(log.contains("[RuntimeManager] node => Local(\"" + (store / "nodejs" / "bin").string() + "\")"));

  // Without the own copies the system's count; the PATH entry that pointed into the runtimes
  // folder is passed over.
  fs::remove_all(store / "python-executor");
  fs::remove_all(store / "nodejs");
  auto system = detect_all_runtimes();
  EXPECT_EQ(system[0].status, RuntimeStatus(SystemPath{box.bin() / "uv"}));
  EXPECT_EQ(system[1].status, RuntimeStatus(SystemPath{box.bin() / "node"}));

  fs::remove(box.bin() / "uv");
  fs::remove(box.bin() / "node");
  EXPECT_EQ(detect_all_runtimes()[1].status, RuntimeStatus(Missing{}));
  EXPECT_TRUE(log.contains("[RuntimeManager] node => Missing"));
}

TEST(CommandResolution, TheProgramsOwnCopiesComeFirstThenThePath) {
  RuntimesSandbox box;
  fs::path const rt = box.runtimes();
  auto python_dir = box.add_runtime_python();
  RuntimesSandbox::write(rt / "nodejs" / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js", "");
  RuntimesSandbox::write_program(box.bin() / "Python", "#!/bin/sh\n");
  RuntimesSandbox::write_program(box.bin() / "npx.cmd", "#!/bin/sh\n");
  // The system has every command too.
  for (auto const* name : {"python", "uv", "uvx", "node", "npx"})
    RuntimesSandbox::write_program(box.bin() / name, "#!/bin/sh\n");

  // Only the npm script is there of node's own copy: the script itself is the command.
  EXPECT_EQ(resolve_command_path("npm").value(), rt / "nodejs" / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js");
  // Without the own copies, the system's.
  for (auto const* name : {"uv", "uvx", "node", "npx"}) EXPECT_EQ(resolve_command_path(name).value(), box.bin() / name) << name;

  RuntimesSandbox::write_program(rt / "python-executor" / "uv" / "uv", "#!/bin/sh\n");
  RuntimesSandbox::write_program(rt / "python-executor" / "uv" / "uvx", "#!/bin/sh\n");
  RuntimesSandbox::write_program(rt / "nodejs" / "bin" / "node", "#!/bin/sh\n");
  RuntimesSandbox::write_program(rt / "nodejs" / "bin" / "npx", "#!/bin/sh\n");
  RuntimesSandbox::write_program(rt / "nodejs" / "bin" / "npm", "#!/bin/sh\n");
  struct Case {
    char const* command;
    fs::path expected;
  };
  std::vector<Case> const cases = {
      {"python", python_dir / "bin" / "python3"},
      {"python3", python_dir / "bin" / "python3"},
      {"uv", rt / "python-executor" / "uv" / "uv"},
      {"uvx", rt / "python-executor" / "uv" / "uvx"},
      {"node", rt / "nodejs" / "bin" / "node"},
      {"npx", rt / "nodejs" / "bin" / "npx"},
      {"npm", rt / "nodejs" / "bin" / "npm"},
      // No special handling for other spellings.
      {"Python", box.bin() / "Python"},
  };
  for (auto const& c : cases) EXPECT_EQ(resolve_command_path(c.command).value(), c.expected) << c.command;

  for (auto const* name : {"python", "uv", "uvx", "node", "npx"}) fs::remove(box.bin() / name);
  fs::remove_all(rt / "nodejs");
  EXPECT_EQ(resolve_command_path("npx").error().message, "npx not found. Please install it or ensure it's in PATH.");
  EXPECT_EQ(resolve_command_path("node").error().message, "node not found. Please install it or ensure it's in PATH.");
  fs::remove_all(rt / "uv-python");
  EXPECT_EQ(resolve_command_path("python").error().message, "python not found. uv python install 3.11 may have failed.");
}

TEST(PathEntries, PythonThenScriptsThenLocalCopiesThenSkills) {
  RuntimesSandbox box;
  set_skills_dir_lookup({});
  EXPECT_TRUE(runtime_path_entries().empty());

  fs::path const rt = box.runtimes();
  auto python_dir = box.add_runtime_python();
  RuntimesSandbox::write_program(rt / "nodejs" / "bin" / "node", "#!/bin/sh\n");
  // uv is on PATH as well as in the runtimes folder: the own copy's folder is entered all the same.
  RuntimesSandbox::write_program(rt / "python-executor" / "uv" / "uv", "#!/bin/sh\n");
  RuntimesSandbox::write_program(box.bin() / "uv", "#!/bin/sh\n");
  fs::path const skills = box.root() / "skills";
  fs::create_directories(skills / "pdf-tools");
  RuntimesSandbox::write(skills / "README.md", "not a skill folder");
  // What an unfinished install or an update leaves aside is hidden, and no skill.
  fs::create_directories(skills / ".pdf-tools.partial-1a2b");
  fs::create_directories(skills / ".pdf-tools.previous-3c4d");
  set_skills_dir_lookup([skills]() -> Result<fs::path> { return skills; });

  EXPECT_THAT(runtime_path_entries(),
              ElementsAre(python_dir, python_dir / "bin", rt / "python-executor" / "uv", rt / "nodejs" / "bin",
                          skills / "pdf-tools"));
  set_skills_dir_lookup({});
}

}  // namespace
}  // namespace norvel::runtimes
