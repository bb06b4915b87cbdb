// Installing a package into a program folder: the swap, the kept previous version, refusals, the
// user's data carried along, and the journal that makes a failure or a crash at any step end in
// exactly the old folder or the new one.
#include "updater/package_install.hpp"
#include "updater/package_version.hpp"
#include "updater/program_swap.hpp"
#include "updater/start_watch.hpp"

#include "platform/name_walk.hpp"

#include "sim/downloads/archive_builder.hpp"
#include "sim/updates/signing.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>

namespace norvel::updater {
namespace {

namespace fs = std::filesystem;
using test::file_item;
using test::folder_item;
using test::hardlink_item;
using test::read_text_file;
using test::symlink_item;

// What lies beside the program folder, and in the updater's folder ("update/<name>").
std::set<std::string> names_beside(fs::path const& program) {
  // Gives a set of exact names, so a leftover staging folder, journal or temporary file fails a
  // comparison as surely as a missing entry does. The `state` folder is skipped because the
  // updater's folder is listed separately below, with its `update/` prefix.
  std::set<std::string> names;
  for (auto const& e : fs::directory_iterator(program.parent_path()))
    if (e.path().filename() != "state") names.insert(e.path().filename().string());
  std::error_code ec;
  // The error_code forms are used because the updater's folder may not exist yet. A missing folder
  // and an empty one both add nothing, so before any install the result is just `app`.
  for (fs::directory_iterator it(program.parent_path() / "state" / "update", ec), end; !ec && it != end; it.increment(ec))
    names.insert("update/" + it->path().filename().string());
  return names;
}

// Each test gets its own temporary folder with a two-file program in `app`. Nothing is made under
// `state/update` here, so what a test later finds there came from the test itself or the code it
// ran.
class InstallTest : public ::testing::Test {
 protected:
  InstallTest() {
    fs::create_directories(program() / "lib");
    test::write_text_file(program() / "norvel-desktop", "old program");
    // The packages below that ship a `lib` folder leave this file out, so its presence or absence
    // tells whether the old `lib` or the package's is live.
    test::write_text_file(program() / "lib" / "old.so", "old library");
  }
  fs::path program() const { return temp_.path() / "app"; }
  // Lies beside `app` rather than in it, so exchanging the program folder does not move the
  // journal or the kept version along with it.
  fs::path records() const { return temp_.path() / "state" / "update"; }
  UpdatePlaces places() const { return update_places(program(), records()); }
  InstallTarget target() const { return {program(), "norvel-desktop", records()}; }

  // The folder as it was before any install.
  void expect_untouched() {
    // Checks the two original files and the staging folder only. An extra file in the program
    // folder would go unnoticed, so tests that need the exact contents compare `tree_of` results
    // instead.
    EXPECT_EQ(read_text_file(program() / "norvel-desktop"), "old program");
    EXPECT_EQ(read_text_file(program() / "lib" / "old.so"), "old library");
    EXPECT_FALSE(fs::exists(places().staging()));
  }

  // Runs `work` in a child process that ends before its `crash_before`-th step, then recovers
  // what it left as the next start would: gives 1 when the work ran to its end, 0 when it crashed.
  int crash_then_recover(int crash_before, std::function<bool(SwapStep)> const& work) {
    // The child works on the same files on disk but on its own copy of memory, so its end cuts the
    // work short without harming the test process.
    pid_t const child = ::fork();
    if (child == 0) {
      int steps = 0;
      // The work calls this hook with a step's name before doing that step, and an empty error
      // code lets it go on. With `crash_before` at 3, the first two calls return and the third
      // ends the child. `_exit` runs no destructors, so the child does not tear down the test's
      // objects on its way out.
      SwapStep step = [&](std::string_view) {
        if (++steps == crash_before) ::_exit(0);
        return std::error_code();
      };
      ::_exit(work(step) ? 1 : 2);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    // The exit code read next has a meaning only for a child that exited by itself, not for one
    // ended by a signal.
    EXPECT_TRUE(WIFEXITED(status));
    int const code = WEXITSTATUS(status);
    // Code 2 means the work returned a failure although the hook reported no error, which is
    // neither of the two outcomes the callers expect.
    EXPECT_NE(code, 2) << "the work failed without a crash";
    // Recovery runs even when the work reached its end, so it must also succeed when little or
    // nothing is left to do. The checks here are EXPECT, as ASSERT cannot be used in a function
    // that returns a value; callers look at `HasFailure()` afterwards.
    auto recovered = recover_interrupted_update(places());
    EXPECT_TRUE(recovered) << recovered.error().message;
    return code;
  }

  test::TempFolder temp_;
};

TEST_F(InstallTest, SwapsInTheNewFolderAndKeepsThePreviousOne) {
  // Mixes entry names with and without a leading `./`, and both kinds must land in the same
  // program folder. The symlink's target is relative to its own folder, while the hard link names
  // its target by its path in the archive.
  auto package = test::make_tar_gz({
      folder_item("./"),
      file_item("./norvel-desktop", "new program", 0755),
      folder_item("lib/"),
      file_item("lib/new.so", "new library"),
      symlink_item("lib/current.so", "new.so"),
      hardlink_item("lib/same.so", "lib/new.so"),
      file_item("setuid-tool", "x", 04755),
  });
  auto installed = install_package(package, target());
  ASSERT_TRUE(installed) << installed.error().message;

  EXPECT_EQ(read_text_file(program() / "norvel-desktop"), "new program");
  EXPECT_EQ(fs::status(program() / "norvel-desktop").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // Reading through the link shows that it resolves in the final folder, not just where the
  // package was unpacked.
  EXPECT_EQ(read_text_file(program() / "lib" / "current.so"), "new library");
  EXPECT_EQ(read_text_file(program() / "lib" / "same.so"), "new library");
  // The package's `lib` takes the place of the old one as a whole; the two are not merged.
  EXPECT_FALSE(fs::exists(program() / "lib" / "old.so"));
  // The archive asks for mode 04755, and the set-user-id bit must be dropped on the way in.
  EXPECT_EQ(fs::status(program() / "setuid-tool").permissions() & fs::perms::set_uid, fs::perms::none);

  auto previous = places().previous();
  EXPECT_EQ(names_beside(program()), (std::set<std::string>{"app", "update/previous"}));
  EXPECT_EQ(read_text_file(previous / "norvel-desktop"), "old program");
  EXPECT_FALSE(fs::exists(places().staging()));

  // A second install replaces the kept version with the one it moves aside.
  auto again = install_package(test::make_tar_gz({file_item("norvel-desktop", "newer program", 0755)}), target());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(read_text_file(program() / "norvel-desktop"), "newer program");
  // Only one earlier version is kept: `new program` now stands where `old program` was.
  EXPECT_EQ(read_text_file(previous / "norvel-desktop"), "new program");
}

TEST_F(InstallTest, RefusesPackagesThatWouldEscapeOrLackTheProgram) {
  // An absolute path under the test's own folder, so a file written there despite the refusal can
  // be looked for after each case.
  std::string const outside = (temp_.path() / "escaped").string();
  std::string const no_program = "does not hold `norvel-desktop`";
  std::string const outside_folder = "would land outside the program folder";
  std::string const link_out = "links outside";
  // `reason` is a piece of the expected message, so a package refused on other grounds still fails
  // its case. The `write through a link` case points its link at `.`, inside the folder, and is
  // refused all the same: no entry may be written below a symlink.
  struct Case {
    char const* name;
    std::string package;
    std::string reason;
  } const cases[] = {
      {"not an archive", "plain bytes", "not a gzip-compressed tar"},
      {"no program", test::make_tar_gz({file_item("other-program", "x", 0755)}), no_program},
      {"program in a subfolder", test::make_tar_gz({file_item("app/norvel-desktop", "x", 0755)}), no_program},
      {"program is a link", test::make_tar_gz({file_item("real", "x"), symlink_item("norvel-desktop", "real")}),
       no_program},
      {"parent path", test::make_tar_gz({file_item("norvel-desktop", "x"), file_item("../escaped", "x")}),
       outside_folder},
      {"absolute path", test::make_tar_gz({file_item("norvel-desktop", "x"), file_item(outside, "x")}), outside_folder},
      {"link up", test::make_tar_gz({file_item("norvel-desktop", "x"), symlink_item("up", "../..")}), link_out},
      {"absolute link", test::make_tar_gz({file_item("norvel-desktop", "x"), symlink_item("etc", "/etc")}), link_out},
      {"write through a link",
       test::make_tar_gz({file_item("norvel-desktop", "x"), symlink_item("dir", "."), file_item("dir/f", "x")}),
       "symlink"},
      {"hard link out",
       test::make_tar_gz({file_item("norvel-desktop", "x"), hardlink_item("h", "../app/norvel-desktop")}), link_out},
  };
  // The cases share one program folder, so each refusal must leave it unchanged for the next case
  // to start from the same state.
  for (auto const& c : cases) {
    auto installed = install_package(c.package, target());
    ASSERT_FALSE(installed) << c.name;
    EXPECT_NE(installed.error().message.find(c.reason), std::string::npos) << c.name << ": " << installed.error().message;
    expect_untouched();
    EXPECT_FALSE(fs::exists(temp_.path() / "escaped")) << c.name;
    // A kept previous version would mean that a swap took place before the package was refused.
    EXPECT_FALSE(fs::exists(places().previous())) << c.name;
  }
}

// The user's data as a test puts it in the program folder: skills (one of them also in the
// package), runtimes, a file and a link of their own.
void put_user_data(fs::path const& program) {
  test::write_text_file(program / "skills" / "notes" / "SKILL.md", "the user's notes");
  // The package made by `shipping_package` holds a file of this same path, which makes this the
  // entry that both sides claim.
  test::write_text_file(program / "skills" / "shared" / "SKILL.md", "the user's edit");
  test::write_text_file(program / "runtimes" / "uv" / "uv", "uv");
  test::write_text_file(program / "mine.txt", "the user's");
  // A relative link to a folder beside it. It has to be carried as a link, since following it
  // would duplicate the skills.
  fs::create_symlink("skills", program / "linked");
}

// A package that ships the user's folders too: a skill of the user's name, a new one, and an
// empty runtimes folder.
std::string shipping_package(std::string const& version = "new") {
  // `version` goes into the program and the bundled skill, so tests that install more than once
  // can tell whose files are live: `new` gives `new program` and `bundled new`.
  return test::make_tar_gz({file_item("norvel-desktop", version + " program", 0755), file_item("lib/new.so", "new"),
                            file_item("skills/shared/SKILL.md", "the package's"),
                            file_item("skills/bundled/SKILL.md", "bundled " + version), folder_item("runtimes/")});
}

// Every entry under `root`: "d" for a folder, "l:<target>" for a link, "f:<content>" for a file.
std::map<std::string, std::string> tree_of(fs::path const& root) {
  // Makes two folders comparable with one `==`. A skill folder `a` holding `SKILL.md` with text
  // `t` gives `a` as `d` and `a/SKILL.md` as `f:t`. Permissions and times are not part of it.
  std::map<std::string, std::string> out;
  std::error_code ec;
  // Looks at the name itself without following it, so a root that is a link gives an empty map,
  // just like a missing or empty folder. A test that must tell these apart has to check the link
  // separately.
  if (!fs::is_directory(fs::symlink_status(root, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    auto const rel = fs::relative(it->path(), root).string();
    auto const status = it->symlink_status();
    if (fs::is_symlink(status)) {
      // Records the target rather than what lies behind it, so a link that was replaced by a copy
      // of its contents shows up as a difference.
      out[rel] = "l:" + fs::read_symlink(it->path()).string();
      it.disable_recursion_pending();
    } else if (fs::is_directory(status)) {
      out[rel] = "d";
    } else {
      out[rel] = "f:" + read_text_file(it->path());
    }
  }
  return out;
}


TEST_F(InstallTest, TheUsersSkillsAndRuntimesGoIntoTheNewVersionWhateverThePackageHolds) {
  put_user_data(program());
  auto installed = install_package(shipping_package(), target());
  ASSERT_TRUE(installed) << installed.error().message;

  EXPECT_EQ(read_text_file(program() / "norvel-desktop"), "new program");
  EXPECT_EQ(read_text_file(program() / "skills" / "notes" / "SKILL.md"), "the user's notes");
  EXPECT_EQ(read_text_file(program() / "skills" / "shared" / "SKILL.md"), "the user's edit") << "the user's entry wins";
  EXPECT_EQ(read_text_file(program() / "skills" / "bundled" / "SKILL.md"), "bundled new") << "the package's is added";
  EXPECT_EQ(read_text_file(program() / "runtimes" / "uv" / "uv"), "uv");
  EXPECT_EQ(read_text_file(program() / "mine.txt"), "the user's");
  EXPECT_EQ(fs::read_symlink(program() / "linked"), "skills");
  EXPECT_FALSE(fs::exists(program() / "lib" / "old.so")) << "a folder the package holds is the package's";
  EXPECT_EQ(read_text_file(places().previous() / "lib" / "old.so"), "old library");
  // An empty map here stands for a `skills` folder that is either gone or has nothing left in it.
  EXPECT_EQ(tree_of(places().previous() / "skills"), (std::map<std::string, std::string>{}))
      << "nothing of the user's stays behind in the version a later update removes";
  // Inside `skills` and `runtimes` the user's entries are listed one by one, while entries
  // elsewhere are listed from the top of the folder. `lib` and `norvel-desktop` are absent because
  // the package holds its own.
  EXPECT_EQ(installed->carried, (std::vector<std::string>{"linked", "mine.txt", "runtimes/uv", "skills/notes",
                                                           "skills/shared"}));
  // The entries the package itself added to the user's folders. `skills/shared` is not among them
  // because the user's copy won. A rollback needs this list to know what to leave behind.
  EXPECT_EQ(installed->shipped, (std::vector<std::string>{"skills/bundled"}));
  EXPECT_EQ(names_beside(program()), (std::set<std::string>{"app", "update/previous"}));

  // The user's folders as a file, a link or missing in the package or in the program folder.
  struct Case {
    char const* name;
    // Changes the user's side just before the install; an empty function keeps what the previous
    // case left.
    std::function<void()> user;
    std::vector<test::ArchiveItem> package;
    std::map<std::string, std::string> runtimes;  // what the new version's runtimes folder holds
  };
  // The cases run in order on one folder, each install going on top of the last. The one that
  // turns `runtimes` into a link comes last because the others expect `uv` to be there still.
  std::vector<Case> const cases = {
      {"the package's runtimes is a file", [] {}, {file_item("runtimes", "not a folder")}, {{"uv", "d"}, {"uv/uv", "f:uv"}}},
      {"the package lacks runtimes", [] {}, {}, {{"uv", "d"}, {"uv/uv", "f:uv"}}},
      {"the user's runtimes is a link",
       [&] {
         fs::remove_all(program() / "runtimes");
         fs::create_symlink("elsewhere", program() / "runtimes");
       },
       {file_item("runtimes/node", "node")}, {}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    c.user();
    // Copied because the cases are const, and each package also needs the program file to be
    // accepted.
    auto items = c.package;
    items.push_back(file_item("norvel-desktop", "newer program", 0755));
    auto again = install_package(test::make_tar_gz(items), target());
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(tree_of(program() / "runtimes"), c.runtimes);
    EXPECT_EQ(read_text_file(program() / "skills" / "notes" / "SKILL.md"), "the user's notes");
  }
  // `tree_of` gave an empty map for the last case, which a missing folder would also give. This
  // shows that the user's link itself was carried and that the package's `runtimes/node` did not
  // replace it.
  EXPECT_EQ(fs::read_symlink(program() / "runtimes"), "elsewhere");
}

TEST_F(InstallTest, AFailedStepBeforeTheExchangeLeavesTheFolderAsItWasAndOneAfterItIsFinishedLater) {
  put_user_data(program());
  auto const before = tree_of(program());
  // One step name per round, covering the swap up to and including the exchange. The package and
  // the starting folder are the same each time, because a failed round has to restore everything.
  for (std::string const failing : {"journal", "discard", "move", "exchange"}) {
    SCOPED_TRACE(failing);
    SwapStep step = [&](std::string_view name) {
      // Refuses every step of the chosen name, so for `move` the first of the moves already fails.
      return name == failing ? std::make_error_code(std::errc::permission_denied) : std::error_code();
    };
    auto installed = install_package(shipping_package(), target(), step);
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().message.find("Permission denied"), std::string::npos) << installed.error().message;
    // When `exchange` fails, the user's entries have already been moved out of the live folder, so
    // an unchanged tree shows that those moves were undone.
    EXPECT_EQ(tree_of(program()), before);
    EXPECT_EQ(names_beside(program()), std::set<std::string>{"app"});
  }
  // Once the folders are exchanged the new version is live, so a failure in the tidying that
  // follows must not turn the install into an error. Recovery does the remaining work.
  for (std::string const failing : {"outgoing", "done"}) {
    SCOPED_TRACE(failing);
    SwapStep step = [&](std::string_view name) {
      return name == failing ? std::make_error_code(std::errc::permission_denied) : std::error_code();
    };
    // The step's name doubles as the package's version, so the next check shows that this round's
    // program is live and not the one from the round before.
    ASSERT_TRUE(install_package(shipping_package(failing), target(), step));
    EXPECT_EQ(read_text_file(program() / "norvel-desktop"), failing + " program");
    ASSERT_TRUE(recover_interrupted_update(places()));
    EXPECT_EQ(names_beside(program()), (std::set<std::string>{"app", "update/previous"}));
    EXPECT_EQ(read_text_file(program() / "skills" / "shared" / "SKILL.md"), "the user's edit");
  }
}

// The install in a child process that ends (as SIGKILL would end it) before its n-th step; the
// next start's recovery must then find exactly the old folder or exactly the new one.
TEST_F(InstallTest, ACrashAtAnyStepLeavesExactlyTheOldOrTheNewFolderOnceRecovered) {
  put_user_data(program());
  auto const package = shipping_package();
  auto const old_tree = tree_of(program());
  // What an uninterrupted install gives, taken as the reference for every crash below: the new
  // folder and the version kept beside it.
  std::map<std::string, std::string> new_tree, previous_tree;
  {
    test::TempFolder elsewhere;
    // Without `copy_symlinks` the copy would follow `linked` and make a real folder of it, and the
    // reference trees would not match the folder under test.
    fs::copy(program(), elsewhere.path() / "app", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    ASSERT_TRUE(install_package(package, {elsewhere.path() / "app", "norvel-desktop", elsewhere.path() / "update"}));
    new_tree = tree_of(elsewhere.path() / "app");
    previous_tree = tree_of(elsewhere.path() / "update" / "previous");
  }
  // If the two trees were equal, the old and the new outcome could not be told apart below.
  ASSERT_NE(new_tree, old_tree);

  std::set<std::string> outcomes;
  // Has no upper bound because the number of steps is not known here. It moves the crash one step
  // later each round until a round runs to its end.
  for (int crash_before = 1;; ++crash_before) {
    SCOPED_TRACE(crash_before);
    // Each round starts again from the same old folder. The kept version goes too, since a round
    // that ends in the old folder expects nothing beside it.
    fs::remove_all(program());
    fs::remove_all(places().previous());
    fs::create_directories(program() / "lib");
    test::write_text_file(program() / "norvel-desktop", "old program");
    test::write_text_file(program() / "lib" / "old.so", "old library");
    put_user_data(program());
    ASSERT_EQ(tree_of(program()), old_tree);

    int const code = crash_then_recover(crash_before, [&](SwapStep step) {
      return install_package(package, target(), std::move(step)).has_value();
    });
    // Also keeps the loop finite: if the work failed by itself in every round, the code that ends
    // the loop would not come.
    if (HasFailure()) return;
    auto const now = tree_of(program());
    if (now == old_tree) {
      outcomes.insert("old");
      EXPECT_EQ(names_beside(program()), std::set<std::string>{"app"});
    } else {
      outcomes.insert("new");
      // Anything that is not the old folder must equal the new one entirely, so a mixture of both
      // fails here.
      EXPECT_EQ(now, new_tree);
      EXPECT_EQ(tree_of(places().previous()), previous_tree);
      EXPECT_EQ(names_beside(program()), (std::set<std::string>{"app", "update/previous"}));
    }
    if (code == 1) {
      EXPECT_EQ(now, new_tree) << "it ran to its end";
      // A round runs to its end only when `crash_before` is beyond the last step. The journal, one
      // discard, five moves and the exchange make 8 steps, so a value of 10 or more means at least
      // one further step follows the exchange.
      EXPECT_GE(crash_before, 10) << "journal, a discard, five moves, the exchange, and more";
      break;
    }
  }
  // Both results must have come up, otherwise a recovery that went the same way from every crash
  // would pass.
  EXPECT_EQ(outcomes, (std::set<std::string>{"old", "new"}));
}

// The rollback in a child process that ends before its n-th step: once recovered, the program
// folder is exactly the new version (with its kept previous one) or exactly the restored one.
TEST_F(InstallTest, ACrashAtAnyStepOfARollbackLeavesExactlyTheNewOrTheRestoredFolder) {
  // Rebuilds the state a rollback starts from: the user's data carried into the new version, with
  // the old one kept. The whole records folder is removed so that nothing of the last round's
  // rollback or recovery remains.
  auto const fresh_install = [&] {
    fs::remove_all(program());
    fs::remove_all(records());
    fs::create_directories(program() / "lib");
    test::write_text_file(program() / "norvel-desktop", "old program");
    test::write_text_file(program() / "lib" / "old.so", "old library");
    put_user_data(program());
    auto installed = install_package(shipping_package(), target());
    EXPECT_TRUE(installed);
    return installed ? *installed : InstallOutcome{};
  };
  auto const outcome = fresh_install();
  auto const new_tree = tree_of(program());
  auto const kept_tree = tree_of(places().previous());
  // `rollback_swap` builds the plan from the places and the install's two lists, and `run_swap`
  // carries it out. This uninterrupted run supplies the tree that the crashed ones are compared
  // with.
  ASSERT_TRUE(run_swap(rollback_swap(places(), outcome.carried, outcome.shipped)));
  auto const restored_tree = tree_of(program());
  ASSERT_NE(restored_tree, new_tree);

  std::set<std::string> outcomes;
  for (int crash_before = 1;; ++crash_before) {
    SCOPED_TRACE(crash_before);
    // The lists passed to the rollback come from this round's install, as they would for a real
    // one.
    auto const installed = fresh_install();
    int const code = crash_then_recover(crash_before, [&](SwapStep step) {
      return run_swap(rollback_swap(places(), installed.carried, installed.shipped), std::move(step)).has_value();
    });
    if (HasFailure()) return;
    auto const now = tree_of(program());
    if (now == new_tree) {
      outcomes.insert("new");
      // While the new version is still live, the kept one must be whole, or a second attempt at
      // the rollback would have nothing complete to restore.
      EXPECT_EQ(tree_of(places().previous()), kept_tree);
    } else {
      outcomes.insert("restored");
      EXPECT_EQ(now, restored_tree);
      // After a restore the kept version has become the program folder again and the failed one is
      // removed, so nothing remains in the updater's folder.
      EXPECT_EQ(names_beside(program()), std::set<std::string>{"app"});
    }
    if (code == 1) {
      EXPECT_EQ(now, restored_tree) << "it ran to its end";
      break;
    }
  }
  EXPECT_EQ(outcomes, (std::set<std::string>{"new", "restored"}));
}

TEST_F(InstallTest, TheRollbackTakesBackTheUsersDataAndLeavesThePackagesBehind) {
  put_user_data(program());
  auto installed = install_package(shipping_package(), target());
  ASSERT_TRUE(installed);
  // What the user does while the new version runs stays theirs too.
  test::write_text_file(program() / "skills" / "added" / "SKILL.md", "added meanwhile");
  // `skills/added` is in neither list, as it appeared after the install. The rollback still has to
  // bring it back, so it cannot rely on `carried` alone to know what belongs to the user.
  auto restored = run_swap(rollback_swap(places(), installed->carried, installed->shipped));
  ASSERT_TRUE(restored) << restored.error().message;

  EXPECT_EQ(read_text_file(program() / "norvel-desktop"), "old program");
  EXPECT_EQ(read_text_file(program() / "lib" / "old.so"), "old library");
  EXPECT_EQ(read_text_file(program() / "mine.txt"), "the user's");
  EXPECT_EQ(fs::read_symlink(program() / "linked"), "skills");
  // The whole tree is compared, so the package's `bundled` skill, which the install listed as
  // shipped, would be noticed if it came back as well.
  EXPECT_EQ(tree_of(program() / "skills"),
            (std::map<std::string, std::string>{{"added", "d"},
                                                {"added/SKILL.md", "f:added meanwhile"},
                                                {"notes", "d"},
                                                {"notes/SKILL.md", "f:the user's notes"},
                                                {"shared", "d"},
                                                {"shared/SKILL.md", "f:the user's edit"}}));
  EXPECT_EQ(tree_of(program() / "runtimes"), (std::map<std::string, std::string>{{"uv", "d"}, {"uv/uv", "f:uv"}}));
  EXPECT_FALSE(fs::exists(program() / "lib" / "new.so"));
  EXPECT_EQ(names_beside(program()), std::set<std::string>{"app"}) << "the failed version is gone";
}

// A journal is read only from the updater's own folder, and even there it moves nothing that is
// not where and what it recorded: paths outside the two folders, or folders and entries whose
// identity is not the recorded one, are refused or left alone.
TEST_F(InstallTest, AJournalMovesOnlyTheFoldersAndEntriesItRecordedByIdentity) {
  // Lies outside both the program folder and the updater's folder, and stands for data that a
  // journal must not be able to touch.
  auto const precious = temp_.path() / "precious";
  ASSERT_TRUE(make_records_folder(places()));
  fs::create_directories(places().staging());
  auto const program_id = folder_identity(program()).value();
  auto const staging_id = folder_identity(places().staging()).value();
  // Writes an identity in the form the journal holds it, as a pair of device and inode.
  auto const id = [](platform::FileIdentity const& i) { return nlohmann::json::array({i.device, i.inode}); };
  // Starts from a complete journal and replaces a single field, so each refusal below can be
  // traced to that field. The same base is accepted further down, where only `moves` differs.
  auto const planted = [&](std::string field, nlohmann::json value) {
    nlohmann::json j = {{"id", "x"},
                        {"program", program().string()},
                        {"program_id", id(program_id)},
                        {"incoming", places().staging().string()},
                        {"incoming_id", id(staging_id)},
                        {"outgoing", places().previous().string()},
                        {"incoming_disposable", true},
                        {"discards", nlohmann::json::array()},
                        {"moves", nlohmann::json::array()}};
    j[field] = std::move(value);
    return j.dump();
  };
  std::vector<std::pair<char const*, std::string>> const journals = {
      {"incoming elsewhere", planted("incoming", precious.string())},
      {"outgoing elsewhere", planted("outgoing", precious.string())},
      {"incoming through the folder's parent", planted("incoming", (places().staging() / ".." / ".." / "precious").string())},
      {"another program folder", planted("program", precious.string())},
      {"a discard leading out", planted("discards", {"../precious"})},
      {"an absolute move", planted("moves", {{{"entry", precious.string()}, {"id", id(program_id)}}})},
      {"the program folder is not the recorded one", planted("program_id", id({program_id.device, program_id.inode + 1}))},
      {"the live folder as the incoming one", planted("incoming_id", id(program_id))},
      {"not a journal", "{"},
  };
  for (auto const& [name, text] : journals) {
    SCOPED_TRACE(name);
    // Written again for every case, so one case cannot hide what an earlier one did to the file.
    test::write_text_file(precious / "file", "kept");
    test::write_text_file(places().journal(), text);
    // The journal must be refused as a whole, and the checks that follow make sure that no part of
    // it was carried out first.
    EXPECT_FALSE(recover_interrupted_update(places()));
    EXPECT_EQ(read_text_file(precious / "file"), "kept");
    EXPECT_TRUE(fs::exists(places().journal())) << "a refused journal is kept for a look";
    EXPECT_EQ(read_text_file(program() / "norvel-desktop"), "old program");
    EXPECT_EQ(read_text_file(program() / "lib" / "old.so"), "old library");
  }

  // An undo puts back only the entry it moved: one of the same name that is not the recorded one
  // (the package's own, or anything put there since) stays out of the live folder.
  test::write_text_file(places().staging() / "skills" / "planted" / "SKILL.md", "not the user's");
  test::write_text_file(places().staging() / "lib" / "mine.so", "the user's");
  // Gives the entry a parent folder to return to, so a missing folder cannot be the reason why
  // `planted` stays out of the live one.
  fs::create_directories(program() / "skills");
  // Taken while the file lies in staging. A rename within one file system keeps device and inode,
  // which is how a moved entry can still be recognised.
  auto const moved_id = platform::look_at_name(places().staging() / "lib" / "mine.so").value()->identity;
  auto const planted_id = folder_identity(places().staging() / "skills" / "planted").value();
  // The first entry's recorded inode is off by 7 and so does not match what lies there; the second
  // is recorded correctly. The program folder still has its recorded identity, so the exchange has
  // not happened and the moves are to be undone.
  test::write_text_file(places().journal(),
                        planted("moves", {{{"entry", "skills/planted"}, {"id", id({planted_id.device, planted_id.inode + 7})}},
                                          {{"entry", "lib/mine.so"}, {"id", id(moved_id)}}}));
  // An entry that does not match is skipped, not treated as an error: recovery succeeds and still
  // puts the other one back.
  ASSERT_TRUE(recover_interrupted_update(places()));
  EXPECT_FALSE(fs::exists(program() / "skills" / "planted"));
  EXPECT_EQ(read_text_file(program() / "lib" / "mine.so"), "the user's");
  // The staging folder goes together with the skipped entry in it, as the journal marks the
  // incoming folder as disposable.
  EXPECT_FALSE(fs::exists(places().staging()));
  EXPECT_FALSE(fs::exists(places().journal()));

  // A record naming entries outside the folders is refused when it is read.
  PendingUpdate pending{places().program, "norvel-desktop", "1.0.6000", "1.0.5501", {"../precious"}, {}, {}, {}};
  // Saving accepts the outside path, so the check that matters is the one made on loading.
  ASSERT_TRUE(save_pending_update(places(), pending));
  auto loaded = load_pending_update(places());
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().message.find("names an entry outside the program folder"), std::string::npos);
}

// A kill between a journal's (or record's) write and its rename leaves its temporary file: the
// next start's recovery removes it when its writer is gone.
TEST_F(InstallTest, AJournalsTemporaryFileAKillLeftIsSwept) {
  ASSERT_TRUE(make_records_folder(places()));
  // A child gives a process id whose owner is certain to be gone by the time recovery runs.
  pid_t const child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The temporary file's name ends in its writer's process id. The stream object dies at the end
    // of the statement, which flushes and closes the file; `_exit` would not do that.
    std::ofstream(places().records / ("swap-journal.tmp." + std::to_string(::getpid()))) << "{\"id\":";
    std::ofstream(places().records / ("pending.tmp." + std::to_string(::getpid()))) << "{";
    ::_exit(0);
  }
  int status = 0;
  // Waiting also reaps the child. Until then its process id would still exist as a zombie.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Carries the id of the test process itself, so its writer counts as running and the file must
  // survive the sweep.
  auto const alive = places().records / ("swap-journal.tmp." + std::to_string(::getpid()));
  test::write_text_file(alive, "a write in progress");
  ASSERT_TRUE(recover_interrupted_update(places()));
  EXPECT_EQ(names_beside(program()), (std::set<std::string>{"app", "update/" + alive.filename().string()}));
  expect_untouched();
}

TEST(PackageVersionTest, OnlyTheOfferedVersionAboveTheRunningOneIsAccepted) {
  auto const running = parse_version("1.0.5501").value();
  struct Case {
    // Passed as the offered version, which the package's own `VERSION` has to match before the
    // package can be accepted.
    std::string offered;
    std::vector<test::ArchiveItem> items;
    std::string error;  // empty: accepted
  };
  // Whitespace and line ends around the version are ignored, while `1.0.6000+build.2` differs from
  // the offered `1.0.6000` and is refused. When offer and package agree, as with `1.0.5501`, the
  // comparison with the running version decides. `VERSION` must be a file at the top of the
  // package, and 300 characters are too many for it.
  std::vector<Case> const cases = {
      {"1.0.6000", {file_item("./VERSION", " 1.0.6000\r\n")}, ""},
      {"1.0.5501", {file_item("VERSION", "1.0.5501")}, "the package's version 1.0.5501 is not newer than the running version 1.0.5501"},
      {"1.0.5000", {file_item("VERSION", "1.0.5000")}, "the package's version 1.0.5000 is not newer than the running version 1.0.5501"},
      {"1.0.6000", {file_item("VERSION", "1.0.6000+build.2")}, "the package holds version 1.0.6000+build.2, not the offered version 1.0.6000"},
      // Build metadata makes no newer release, and a pre-release ranks below its release.
      {"1.0.5501+1", {file_item("VERSION", "1.0.5501+1")}, "the package's version 1.0.5501+1 is not newer than the running version 1.0.5501"},
      {"1.0.5501-rc.1", {file_item("VERSION", "1.0.5501-rc.1")}, "the package's version 1.0.5501-rc.1 is not newer than the running version 1.0.5501"},
      {"1.0.6000", {file_item("lib/VERSION", "1.0.6000")}, "the package does not name its version (no `VERSION` file)"},
      {"1.0.6000", {folder_item("VERSION/")}, "the package's `VERSION` is not a short file"},
      {"1.0.6000", {file_item("VERSION", std::string(300, '1'))}, "the package's `VERSION` is not a short file"},
  };
  for (auto const& c : cases) {
    auto checked = check_package_version(test::make_tar_gz(c.items), c.offered, running, "1.0.5501");
    // One comparison covers both outcomes: an accepted package that should be refused differs from
    // the expected text just as a wrong message does.
    EXPECT_EQ(checked ? std::string() : checked.error().message, c.error) << c.offered;
  }
  auto bad = check_package_version(test::make_tar_gz({file_item("VERSION", "v1.0.6000")}), "1.0.6000", running, "1.0.5501");
  ASSERT_FALSE(bad);
  // Only the start of the message is compared, leaving the wording of the parser's own explanation
  // free. `rfind` with position 0 gives 0 exactly when the message begins with this text.
  EXPECT_EQ(bad.error().message.rfind("the package's version `v1.0.6000` is not valid: ", 0), 0u) << bad.error().message;
}

}  // namespace
}  // namespace norvel::updater
