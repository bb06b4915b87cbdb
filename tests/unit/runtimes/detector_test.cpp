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

TEST(Detection, PathWinsOverTheOwnCopyUnlessTheHitIsTheOwnCopy) {
  RuntimesSandbox box;
  // A runtimes folder whose own name the PATH search does not skip, so only detection's own
  // check can keep its copies from counting as system-wide.
  fs::path const store = box.root() / "rt-store";
  box.env().set("NORVEL_RUNTIMES_DIR", store.string());
  RuntimesSandbox::write_program(store / "python-executor" / "uv" / "uv", "#!/bin/sh\n");
  RuntimesSandbox::write_program(store / "nodejs" / "bin" / "node", "#!/bin/sh\n");
  box.env().set("PATH", (store / "nodejs" / "bin").string() + ":" + box.bin().string());
  RuntimesSandbox::write_program(box.bin() / "uv", "#!/bin/sh\n");

  norvel::test::LogCapture log;
  auto detected = detect_all_runtimes();
  ASSERT_EQ(detected.size(), 2u);
  EXPECT_EQ(detected[0].name, "uv");
  EXPECT_EQ(detected[0].status, RuntimeStatus(SystemPath{box.bin() / "uv"}));
  EXPECT_EQ(detected[1].name, "node");
  EXPECT_EQ(detected[1].display_name, "Node.js");
  EXPECT_EQ(detected[1].status, RuntimeStatus(Local{store / "nodejs" / "bin"}));
  EXPECT_TRUE(log.contains("[RuntimeManager] node => Local(\"" + (store / "nodejs" / "bin").string() + "\")"));

  fs::remove(box.bin() / "uv");
  fs::remove_all(store / "nodejs");
  auto again = detect_all_runtimes();
  EXPECT_EQ(again[0].status, RuntimeStatus(Local{store / "python-executor" / "uv"}));
  EXPECT_EQ(again[1].status, RuntimeStatus(Missing{}));
  EXPECT_TRUE(log.contains("[RuntimeManager] node => Missing"));
}

TEST(CommandResolution, EachCommandItsOwnRoad) {
  RuntimesSandbox box;
  fs::path const rt = box.runtimes();
  auto python_dir = box.add_runtime_python();
  RuntimesSandbox::write_program(rt / "python-executor" / "uv" / "uv", "#!/bin/sh\n");
  RuntimesSandbox::write(rt / "nodejs" / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js", "");
  RuntimesSandbox::write_program(box.bin() / "Python", "#!/bin/sh\n");
  RuntimesSandbox::write_program(box.bin() / "npx.cmd", "#!/bin/sh\n");

  EXPECT_EQ(resolve_command_path("python").value(), python_dir / "bin" / "python3");
  EXPECT_EQ(resolve_command_path("python3").value(), python_dir / "bin" / "python3");
  EXPECT_EQ(resolve_command_path("uv").value(), rt / "python-executor" / "uv" / "uv");
  // Only the npm script is there: the script itself is the command.
  EXPECT_EQ(resolve_command_path("npm").value(), rt / "nodejs" / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js");
  // No special handling for other spellings or for names the runtimes folder does not hold.
  EXPECT_EQ(resolve_command_path("Python").value(), box.bin() / "Python");
  EXPECT_EQ(resolve_command_path("npx").error().message, "npx not found. Please install it or ensure it's in PATH.");
  EXPECT_EQ(resolve_command_path("node").error().message, "node not found. Please install it or ensure it's in PATH.");

  // A system-wide uv is preferred to the client's copy.
  RuntimesSandbox::write_program(box.bin() / "uv", "#!/bin/sh\n");
  EXPECT_EQ(resolve_command_path("uv").value(), box.bin() / "uv");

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
  // uv is on PATH as well as in the runtimes folder: PATH wins and adds nothing here.
  RuntimesSandbox::write_program(rt / "python-executor" / "uv" / "uv", "#!/bin/sh\n");
  RuntimesSandbox::write_program(box.bin() / "uv", "#!/bin/sh\n");
  fs::path const skills = box.root() / "skills";
  fs::create_directories(skills / "pdf-tools");
  RuntimesSandbox::write(skills / "README.md", "not a skill folder");
  set_skills_dir_lookup([skills]() -> Result<fs::path> { return skills; });

  EXPECT_THAT(runtime_path_entries(),
              ElementsAre(python_dir, python_dir / "bin", rt / "nodejs" / "bin", skills / "pdf-tools"));
  set_skills_dir_lookup({});
}

}  // namespace
}  // namespace norvel::runtimes
