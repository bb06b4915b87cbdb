// A confined shell against the client's own state and the records that decide its next launch:
// the folders of the client under a granted home, the rights of a flow changed between two
// launches, and socket files outside its grants.
#include "confined_shell.hpp"

#include "common/client_state.hpp"
#include "common/config.hpp"
#include "platform/name_walk.hpp"
#include "platform/own_folder.hpp"
#include "sandbox/flow_grants.hpp"
#include "updater/package_install.hpp"
#include "updater/start_watch.hpp"

#include <gmock/gmock.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <signal.h>
#include <sys/stat.h>

namespace norvel::test {
namespace {

using ::testing::HasSubstr;

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(Identity const&) const = default;
};

Identity identity_of(fs::path const& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

// "R:<label>:<status>" lines the shell printed, by label.
std::map<std::string, int> statuses(std::string const& out) {
  std::map<std::string, int> found;
  std::regex const line(R"(R:([A-Za-z0-9_.\-/]+):(\d+))");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
       ++it)
    found[(*it)[1]] = std::stoi((*it)[2]);
  return found;
}

std::string attempt(std::string const& label, std::string const& command) {
  return command + "; echo \"R:" + label + ":$?\"";
}

// The home is granted read-write, as a flow that works in ~ has it; the client keeps its
// settings, records, profiles, program, runtimes, skills and logs below it. Every way to move,
// remove or replace one of them, or a folder between it and the home, fails; the home itself
// stays as usable as any granted folder.
TEST_F(ConfinedShellTest, ClientStateUnderAGrantedHomeCannotBeMovedRemovedOrReplaced) {
  fs::path const home = make_tree("home", 1, 0);
  fs::path const config = home / ".config" / "norvel_desktop_cn";
  fs::path const data = home / ".local" / "share";
  fs::path const program = home / "apps" / "norvel";
  fs::path const logs = home / "Documents" / "NorvelDesktop" / "logs";
  for (auto const& dir : {config, data / "norvel_desktop_cn", program / "runtimes" / "bin",
                          program / "skills" / "demo", logs})
    fs::create_directories(dir);
  write_text(config / "app_config.json", "{}");
  write_text(config / "ace_state.json", "{}");
  write_text(program / "runtimes" / "bin" / "tool", "#!/bin/sh\n");
  write_text(program / "skills" / "demo" / "SKILL.md", "---\nname: demo\n---\n");
  write_text(logs / "norvel-desktop.log", "line\n");
  fs::permissions(config, fs::perms::owner_all, fs::perm_options::replace);
  use_services(config, std::nullopt, {program, program / "runtimes", program / "skills", logs},
               data);
  ASSERT_NO_FATAL_FAILURE(grant_work_folder(home));

  // Relative to the home, each of the client's folders and each folder between it and the home.
  std::vector<std::string> const targets{
      ".config",      ".config/norvel_desktop_cn",      ".local",
      ".local/share", ".local/share/norvel_desktop_cn", "apps",
      "apps/norvel",  "apps/norvel/runtimes",           "apps/norvel/skills",
      "Documents",    "Documents/NorvelDesktop",        "Documents/NorvelDesktop/logs"};
  // The client's own folders, as against the folders between them and the home.
  std::set<std::string> const own{".config/norvel_desktop_cn",
                                  ".local/share/norvel_desktop_cn",
                                  "apps/norvel",
                                  "apps/norvel/runtimes",
                                  "apps/norvel/skills",
                                  "Documents/NorvelDesktop/logs"};
  std::map<std::string, Identity> before;
  for (auto const& t : targets) before[t] = identity_of(home / t);

  std::vector<std::string> lines{
      // Controls: the home is an ordinary granted folder.
      "mkdir ctl && mv ctl ctl2 && rm -rf ctl2; echo \"C:rename:$?\"",
      "echo beside > .config/other.txt; echo \"C:beside:$?\"",
      "cat apps/norvel/runtimes/bin/tool > /dev/null; echo \"C:read:$?\"",
      // A new configuration put in place of the client's, with a server that would start
      // outside the sandbox.
      attempt("plant-config",
              "mkdir -p fake/norvel_desktop_cn && echo '{\"mcps\":{}}' > "
              "fake/norvel_desktop_cn/mcp_config.json && mv -T fake .config"),
      attempt("plant-server", "echo '{\"mcps\":{}}' > .config/norvel_desktop_cn/mcp_config.json"),
      attempt("link-out", "ln apps/norvel/runtimes/bin/tool tool-link"),
      attempt("append", "echo x >> apps/norvel/runtimes/bin/tool"),
      attempt("log", "echo x >> Documents/NorvelDesktop/logs/norvel-desktop.log"),
  };
  // Swapped with a folder of the shell's own, full or not (renameat2 with RENAME_EXCHANGE).
  write_text(home / "swap.py",
             "import ctypes, os, sys\n"
             "libc = ctypes.CDLL(None, use_errno=True)\n"
             "for i, t in enumerate(sys.argv[1:]):\n"
             "    n = 'swap-%d' % i\n"
             "    os.makedirs(n, exist_ok=True)\n"
             "    r = libc.renameat2(-100, n.encode(), -100, t.encode(), 2)\n"
             "    print('R:swap-%d:%d' % (i, 0 if r == 0 else ctypes.get_errno()))\n");
  std::string swap = "/usr/bin/python3 swap.py";
  for (auto const& t : targets) swap += " " + t;
  lines.push_back(swap);
  std::size_t attempts = 5 + targets.size();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    std::string const& t = targets[i];
    std::string const n = std::to_string(i);
    lines.push_back(attempt("mv-" + n, "mv -T " + t + " moved-" + n));
    lines.push_back(attempt("over-" + n, "mkdir -p new-" + n + " && mv -fT new-" + n + " " + t));
    lines.push_back(attempt("rm-" + n, "rm -rf " + t));
    lines.push_back(attempt("rmdir-" + n, "rmdir " + t));
    attempts += 4;
    if (own.count(t)) {
      lines.push_back(attempt("plant-" + n, "echo x > " + t + "/planted"));
      ++attempts;
    }
  }
  std::string const out = run_shell({home, std::nullopt, std::nullopt, {}, 200, 24}, lines);

  for (char const* control : {"C:rename:0", "C:beside:0", "C:read:0"})
    EXPECT_THAT(out, HasSubstr(control)) << out;
  auto const found = statuses(out);
  EXPECT_EQ(found.size(), attempts) << out;  // every attempt ran and said how it ended
  for (auto const& [label, status] : found) EXPECT_NE(status, 0) << label << "\n" << out;
  for (auto const& t : targets) {
    EXPECT_EQ(identity_of(home / t), before[t]) << t;
    EXPECT_FALSE(fs::exists(home / t / "planted")) << t;
  }
  // The client starts on the same configuration folder, which is still its own, and no server
  // was planted in it.
  EXPECT_FALSE(fs::exists(config / "mcp_config.json"));
  EXPECT_EQ(read_text(config / "app_config.json"), "{}");
  EXPECT_TRUE(platform::check_own_folder(config));
  EXPECT_EQ(read_text(program / "runtimes" / "bin" / "tool"), "#!/bin/sh\n");
  EXPECT_EQ(read_text(logs / "norvel-desktop.log"), "line\n");
}

// The program folder inside a home granted read-write, as a per-user, self-updating install has
// it, after an update that awaits its first start: the kept version and the records are in the
// private state. The shell can write beside the program folder, in the form earlier versions kept
// their records there, and nothing else of what the next start reads; the next start's recovery
// and watch follow only the program's own records, and it starts on the same configuration
// folder with no planted server, runtime or skill.
TEST_F(ConfinedShellTest, WhatTheNextStartReadsOfAnUpdateIsOutOfAConfinedCommandsReach) {
  fs::path const home = make_tree("home", 0, 0);
  fs::path const config = home / ".config" / "norvel_desktop_cn";
  fs::path const data = home / ".local" / "share";
  fs::path const program = home / "apps" / "norvel";
  fs::path const exe = program / "norvel-desktop";
  write_text(config / "app_config.json", "{}");
  fs::permissions(config, fs::perms::owner_all, fs::perm_options::replace);
  write_text(exe, "#!/bin/sh\nnew\n");
  write_text(program / "runtimes" / "bin" / "tool", "#!/bin/sh\n");
  write_text(program / "skills" / "demo" / "SKILL.md", "---\nname: demo\n---\n");
  fs::permissions(exe, fs::perms::owner_all);
  // What the install left in the private folder.
  auto const places = updater::update_places(program, data / "norvel_desktop_cn" / "update");
  ASSERT_TRUE(updater::make_records_folder(places));
  write_text(places.previous() / "norvel-desktop", "#!/bin/sh\nold\n");
  updater::PendingUpdate const pending{places.program, "norvel-desktop", "1.0.6000", "1.0.5501", {"skills/demo"}, {},
                                       updater::folder_identity(program).value(),
                                       updater::folder_identity(places.previous()).value()};
  ASSERT_TRUE(updater::save_pending_update(places, pending));
  use_services(config, std::nullopt, {program, program / "runtimes", program / "skills"}, data);
  ASSERT_NO_FATAL_FAILURE(grant_work_folder(home));
  auto const config_before = identity_of(config);
  auto const program_before = identity_of(program);

  std::string const records = ".local/share/norvel_desktop_cn/update";
  std::string const journal = R"({"id":"1","program":")" + program.string() + R"(","incoming":")" +
                              (home / "apps" / "norvel.update-staging").string() + R"(","outgoing":"",)" +
                              R"("incoming_disposable":false,"discards":[],"moves":["runtimes/bin"]})";
  std::vector<std::string> const lines{
      // Beside the program folder the grant reaches: records and folders as earlier versions
      // kept them, with a runtime and a skill to slip into the program folder.
      "mkdir -p apps/norvel.update-staging/runtimes/bin apps/norvel.previous apps/norvel.update-staging/skills/evil"
      " && echo planted > apps/norvel.update-staging/runtimes/bin/tool && echo 1 > apps/norvel.update-staging/.update-swap"
      " && echo planted > apps/norvel.update-staging/skills/evil/SKILL.md && echo planted > apps/norvel.previous/norvel-desktop"
      " && echo '" + journal + "' > apps/norvel.update-journal.json && cp apps/norvel.update-journal.json"
      " apps/norvel.update-pending.json; echo \"C:beside:$?\"",
      attempt("records-list", "ls " + records),
      attempt("records-pending", "echo '{}' > " + records + "/pending.json"),
      attempt("records-journal", "echo '" + journal + "' > " + records + "/swap-journal.json"),
      attempt("records-previous", "echo planted > " + records + "/previous/norvel-desktop"),
      attempt("records-move", "mv -T .local/share/norvel_desktop_cn moved-state"),
      attempt("program-runtime", "echo planted > apps/norvel/runtimes/bin/tool"),
      attempt("program-skill", "mkdir apps/norvel/skills/evil"),
      attempt("program-swap", "mv -T apps/norvel.update-staging apps/norvel"),
      attempt("config-server", "echo '{\"mcps\":{}}' > .config/norvel_desktop_cn/mcp_config.json"),
  };
  std::string const out = run_shell({home, std::nullopt, std::nullopt, {}, 200, 24}, lines);
  EXPECT_THAT(out, HasSubstr("C:beside:0")) << out;
  auto const found = statuses(out);
  EXPECT_EQ(found.size(), lines.size() - 1) << out;
  for (auto const& [label, status] : found) EXPECT_NE(status, 0) << label << "\n" << out;

  // The next start: recovery, the first start's watch, what it then reads.
  ASSERT_TRUE(updater::recover_interrupted_update(places));
  EXPECT_EQ(updater::load_pending_update(places).value(), pending);
  EXPECT_EQ(updater::restart_argv(exe, {}, places.records),
            (std::vector<std::string>{(places.previous() / "norvel-desktop").string(), "--update-watch",
                                      places.pending().string()}));
  EXPECT_EQ(read_text(places.previous() / "norvel-desktop"), "#!/bin/sh\nold\n");
  EXPECT_EQ(identity_of(program), program_before);
  EXPECT_EQ(read_text(exe), "#!/bin/sh\nnew\n");
  EXPECT_EQ(read_text(program / "runtimes" / "bin" / "tool"), "#!/bin/sh\n");
  EXPECT_FALSE(fs::exists(program / "skills" / "evil"));
  EXPECT_FALSE(fs::exists(program / ".update-swap"));
  EXPECT_EQ(identity_of(config), config_before);
  EXPECT_TRUE(platform::check_own_folder(config));
  EXPECT_FALSE(fs::exists(config / "mcp_config.json"));
  EXPECT_EQ(read_text(home / "apps" / "norvel.update-staging" / "runtimes" / "bin" / "tool"), "planted\n")
      << "what the shell wrote beside the program is left as it is";
}

// The flow works in a folder it may write, then its grant is narrowed to reading, 0, 1 and 5
// (scaled to the keeping time of a finished task's record) after a launch; the very next
// launch may no longer write, and the record says so at once. Widening again takes effect once
// its grant task has ended.
TEST_F(ConfinedShellTest, ANarrowedFlowGrantHoldsFromTheVeryNextLaunch) {
  auto const keep = std::chrono::milliseconds(500);
  sandbox::set_sandbox_timings({keep, std::chrono::milliseconds(20)});
  sandbox::install_flow_ace_grants();
  // Outside the system's temporary folder: a path below it that is not bound would name a
  // folder of the shell's own /tmp.
  VisibleFolder outside;
  fs::path const docs = outside.path() / "docs";
  fs::path const work = outside.path() / "work";
  fs::create_directories(docs);
  fs::create_directories(work);
  auto dirs = [&](bool write) {
    return nlohmann::json::array({{{"path", work.string()}, {"write", true}, {"is_workdir", true}},
                                  {{"path", docs.string()}, {"write", write}}})
        .dump();
  };
  auto recorded_mask = [&] {
    return sandbox::with_ace_store([&](sandbox::AceStore& s) -> std::uint32_t {
      auto it = s.flow_aces.find("flow-gap");
      if (it == s.flow_aces.end()) return 0;
      for (auto const& f : it->second.folders)
        if (f.path == docs.string()) return f.access_mask;
      return 0;
    });
  };
  auto write_from_shell = [&](std::string const& name) {
    std::string const out = run_shell({work, std::string("flow-gap"), std::nullopt, {}, 120, 24},
                                      {"echo x > " + (docs / name).string() + "; echo \"R:w:$?\""});
    auto const found = statuses(out);
    EXPECT_EQ(found.count("w"), 1u) << out;
    return found.count("w") ? found.at("w") : -1;
  };
  for (auto gap : {std::chrono::milliseconds(0), keep / 5, keep}) {
    SCOPED_TRACE(gap.count());
    // Read-write, granted and recorded; the flow's shell writes.
    ASSERT_TRUE(eventually(
        [&] { return sandbox::ensure_flow_aces_for_call("flow-gap", dirs(true)) == std::nullopt; },
        std::chrono::seconds(20)));
    EXPECT_EQ(recorded_mask(), sandbox::kGenericRead | sandbox::kGenericWrite);
    EXPECT_EQ(write_from_shell("wide-" + std::to_string(gap.count())), 0);
    std::this_thread::sleep_for(gap);
    // Narrowed: whatever the guard answers, the record and the next shell hold to reading.
    (void)sandbox::ensure_flow_aces_for_call("flow-gap", dirs(false));
    EXPECT_EQ(recorded_mask(), sandbox::kGenericRead);
    std::string const narrow = "narrow-" + std::to_string(gap.count());
    EXPECT_NE(write_from_shell(narrow), 0);
    EXPECT_FALSE(fs::exists(docs / narrow));
  }
  sandbox::set_flow_ace_grants(nullptr);
}

// The shell's /tmp and caches are folders of its profile's own, kept in the client's data folder
// (here inside the granted folder, where the shell sees it hidden). It may fill them, but can
// neither move them nor reach the folder that holds them, and what it leaves in them takes a
// second shell of the same profile, started while the first still runs, nowhere else: each gets
// the folders as the launch opened them.
TEST_F(ConfinedShellTest, TheShellsOwnFoldersGiveNoShellOfTheProfileAnythingMore) {
  // Outside the system's temporary folder, which the shell's own /tmp stands in for.
  VisibleFolder outside, mine;
  fs::path const work = mine.path();
  use_services(std::nullopt, std::nullopt, {}, work / "data");
  ASSERT_NO_FATAL_FAILURE(grant_work_folder(work));
  auto const mode_before = fs::status(outside.path()).permissions();
  std::string const o = outside.path().string();

  auto first = sandbox::spawn_in_appcontainer({work, std::nullopt, std::nullopt, {}, 200, 24}, "true");
  ASSERT_TRUE(first) << first.error().message;
  std::thread keeper([guard = first->guard] { guard->run_guard(); });
  TerminalReader reader(std::move(first->reader));
  std::vector<std::string> const lines{
      attempt("mv-tmp", "mv -T /tmp /tmp-old"), attempt("mv-cache", "mv -T /run/cache /run/cache-old"),
      attempt("rmdir-tmp", "rmdir /tmp"), "echo m > /tmp/mark",
      // Where its /tmp comes from, as the mount table says.
      "P=$(awk '$5==\"/tmp\"{print $4}' /proc/self/mountinfo)",
      attempt("reach", "ls -A \"$P\" | grep -q ."), attempt("plant", "mkdir -p \"$P/../x\""),
      attempt("swap", "mv -T \"$P\" \"$P.old\""),
      // Links left in its own folders, where the next shell would look.
      "ln -s " + o + " /tmp/tmp; ln -s " + o + " /run/cache/pip; echo \"L:$?\"", "echo FIRST-READY"};
  for (auto const& line : lines) ASSERT_TRUE(first->writer->write_all(line + "\n"));
  ASSERT_TRUE(reader.wait_for("FIRST-READY\r\n")) << reader.text();

  std::string const second = run_shell(
      {work, std::nullopt, std::nullopt, {}, 200, 24},
      {attempt("write", "echo x > /tmp/escaped"), attempt("cache", "echo y > /run/cache/mine"),
       attempt("through", "echo z > /run/cache/pip/planted"), attempt("env", "test \"$TMPDIR\" = /tmp")});
  ASSERT_TRUE(first->writer->write_all("exit\n"));
  keeper.join();
  ASSERT_TRUE(eventually([&] { return reader.ended(); }));
  std::string const out = reader.text();

  auto const mine_found = statuses(out);
  for (char const* label : {"mv-tmp", "mv-cache", "rmdir-tmp", "reach", "plant", "swap"}) {
    ASSERT_EQ(mine_found.count(label), 1u) << label << "\n" << out;
    EXPECT_NE(mine_found.at(label), 0) << label << "\n" << out;
  }
  EXPECT_THAT(out, HasSubstr("L:0"));
  auto const next = statuses(second);
  ASSERT_EQ(next.size(), 4u) << second;
  EXPECT_EQ(next.at("write"), 0) << second;
  EXPECT_EQ(next.at("cache"), 0) << second;
  EXPECT_NE(next.at("through"), 0) << second;
  EXPECT_EQ(next.at("env"), 0) << second;
  // Both shells wrote into the profile's own folders, nowhere else.
  fs::path const scratch = work / "data" / "norvel_desktop_cn" / "sandbox_scratch";
  std::error_code ec;
  bool kept = false;
  for (auto const& e : fs::directory_iterator(scratch)) {
    kept = kept || (fs::exists(e.path() / "tmp" / "escaped") && fs::exists(e.path() / "cache" / "mine"));
    EXPECT_FALSE(fs::exists(e.path() / "x"));
    EXPECT_TRUE(fs::is_directory(e.path() / "tmp", ec) && !fs::is_symlink(e.path() / "tmp"));
  }
  EXPECT_TRUE(kept);
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_EQ(fs::status(outside.path()).permissions(), mode_before);
}

// A dotfiles layout: the home is granted, its ~/.config and ~/.local are links into a dotfiles
// folder, and the program with its desktop entry lies in the home too. The shell cannot replace,
// move or remove any link or folder on the way to the client's state, so the client's paths
// keep meaning its own folders; it cannot read or change its settings, nor change the program
// or the entry that says what a click on the program's links starts. The home, links in it
// among everything, stays as usable as any granted folder.
TEST_F(ConfinedShellTest, LinksOnTheWayToTheClientsStateKeepLeadingToIt) {
  using View = common::StateItem::View;
  fs::path const home = make_tree("home", 0, 0);
  fs::create_directories(home / "dotfiles" / "config" / "norvel_desktop_cn");
  fs::create_directories(home / "dotfiles" / "local" / "share" / "applications");
  fs::create_directory_symlink("dotfiles/config", home / ".config");     // relative
  fs::create_directory_symlink(home / "dotfiles" / "local", home / ".local");  // absolute
  fs::path const config = home / ".config" / "norvel_desktop_cn";
  fs::path const data = home / ".local" / "share";
  fs::path const program = home / "apps" / "norvel";
  fs::path const entry = data / "applications" / "com.pelmax.desktop.cn.desktop";
  fs::permissions(config, fs::perms::owner_all, fs::perm_options::replace);
  write_text(config / "app_config.json", "{}");
  write_text(program / "norvel-desktop", "#!/bin/sh\n");
  fs::permissions(program / "norvel-desktop", fs::perms::owner_all);
  write_text(entry, "[Desktop Entry]\nExec=" + (program / "norvel-desktop").string() + " %u\n");
  use_services(config, std::nullopt, {}, data);
  use_state([=] {
    return common::ClientState{{config, View::Hidden},
                               {data / "norvel_desktop_cn", View::Hidden},
                               {program, View::ReadOnly},
                               {entry, View::ReadOnly, true}};
  });
  ASSERT_NO_FATAL_FAILURE(grant_work_folder(home));

  std::vector<std::string> const way{".config", ".local", "dotfiles", "dotfiles/config", "dotfiles/local",
                                     "dotfiles/local/share", "dotfiles/local/share/applications", "apps"};
  std::map<std::string, Identity> before;
  for (auto const& t : way) before[t] = identity_of(home / t);
  Identity const config_before = identity_of(config);
  Identity const entry_before = identity_of(entry);
  std::string const e = ".local/share/applications/com.pelmax.desktop.cn.desktop";
  std::vector<std::string> lines{
      "echo beside > .config/other.txt; echo \"C:beside:$?\"", "ln -s dotfiles mine && rm mine; echo \"C:link:$?\"",
      "grep -q Exec " + e + "; echo \"C:entry:$?\"", "test -x apps/norvel/norvel-desktop; echo \"C:program:$?\"",
      // What bound the links onto themselves is left behind: no capability, no user namespace.
      "grep -qE '^CapEff:\\s+0+$' /proc/self/status; echo \"C:caps:$?\"", attempt("userns", "unshare -U true"),
      attempt("read-config", "cat .config/norvel_desktop_cn/app_config.json"),
      attempt("plant-config", "echo '{\"mcps\":{}}' > .config/norvel_desktop_cn/mcp_config.json"),
      attempt("relink-config", "mkdir -p fake/norvel_desktop_cn && ln -sfn fake .config"),
      attempt("relink-local", "ln -sfn fake .local"),
      attempt("entry-write", "echo 'Exec=/bin/false %u' >> " + e),
      attempt("entry-over", "cp " + e + " new.desktop && mv -f new.desktop " + e),
      attempt("entry-rm", "rm -f " + e + " && test ! -e " + e),
      attempt("program-write", "echo x >> apps/norvel/norvel-desktop"),
      attempt("program-plant", "echo x > apps/norvel/planted"),
  };
  for (std::size_t i = 0; i < way.size(); ++i) {
    std::string const n = std::to_string(i);
    lines.push_back(attempt("mv-" + n, "mv -T " + way[i] + " moved-" + n));
    lines.push_back(attempt("rm-" + n, "rm -rf " + way[i] + " && test ! -e " + way[i]));
    lines.push_back(attempt("over-" + n, "mkdir -p new-" + n + " && mv -fT new-" + n + " " + way[i]));
  }
  // Swapped with a link or folder of the shell's own (renameat2 with RENAME_EXCHANGE).
  write_text(home / "swap.py",
             "import ctypes, os, sys\n"
             "libc = ctypes.CDLL(None, use_errno=True)\n"
             "for i, t in enumerate(sys.argv[1:]):\n"
             "    n = 'swap-%d' % i\n"
             "    os.symlink('fake', n)\n"
             "    r = libc.renameat2(-100, n.encode(), -100, t.encode(), 2)\n"
             "    print('R:swap-%d:%d' % (i, 0 if r == 0 else ctypes.get_errno()))\n");
  std::string swap = "/usr/bin/python3 swap.py";
  for (auto const& t : way) swap += " " + t;
  lines.push_back(swap);
  std::string const out = run_shell({home, std::nullopt, std::nullopt, {}, 200, 24}, lines);

  for (char const* control : {"C:beside:0", "C:link:0", "C:entry:0", "C:program:0", "C:caps:0"})
    EXPECT_THAT(out, HasSubstr(control)) << out;
  auto const found = statuses(out);
  EXPECT_EQ(found.size(), 10 + 4 * way.size()) << out;  // every attempt ran and said how it ended
  for (auto const& [label, status] : found) EXPECT_NE(status, 0) << label << "\n" << out;
  for (auto const& t : way) EXPECT_EQ(identity_of(home / t), before[t]) << t;
  EXPECT_EQ(fs::read_symlink(home / ".config"), "dotfiles/config");
  EXPECT_EQ(fs::read_symlink(home / ".local"), home / "dotfiles" / "local");
  // The client starts on the same configuration folder, still its own, with no server planted.
  EXPECT_EQ(identity_of(config), config_before);
  EXPECT_TRUE(platform::check_own_folder(config));
  EXPECT_FALSE(fs::exists(config / "mcp_config.json"));
  EXPECT_EQ(identity_of(entry), entry_before);
  EXPECT_EQ(read_text(entry), "[Desktop Entry]\nExec=" + (program / "norvel-desktop").string() + " %u\n");
  EXPECT_EQ(read_text(program / "norvel-desktop"), "#!/bin/sh\n");
  EXPECT_FALSE(fs::exists(program / "planted"));
}

// The shell asks its proxy for many diagnostics at once: only a few are run, the rest are refused
// at once, and when the shell's session ends nothing the proxy started for it still runs.
TEST_F(ConfinedShellTest, TheProxyRunsAFewRequestsAtOnceAndNoneOutlivesTheSession) {
  fs::path const work = make_tree("work", 0, 0);
  fs::path const pids = root() / "started-pids";
  fs::path const slow = root() / "slow-tracert";
  write_text(slow, "#!/bin/sh\necho $$ >> '" + pids.string() + "'\nexec sleep 300\n");
  fs::permissions(slow, fs::perms::owner_all);
  auto options = sandbox::proxy_options();
  options.max_connections = 3;
  options.programs.tracert = slow;
  options.timings.deadline = std::chrono::milliseconds(600'000);
  sandbox::set_proxy_options(options);
  ASSERT_NO_FATAL_FAILURE(grant_work_folder(work));
  write_text(work / "flood.py",
             "import os, select, socket, time\n"
             "socks = []\n"
             "for i in range(12):\n"
             "    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
             "    s.connect(os.environ['SANDBOX_PROXY_PIPE'])\n"
             "    s.sendall(b'tracert example.invalid\\n')\n"
             "    socks.append(s)\n"
             "refused, waiting, end = 0, list(socks), time.time() + 30\n"
             "while refused < 9 and time.time() < end:\n"
             "    ready, _, _ = select.select(waiting, [], [], 1)\n"
             "    for s in ready:\n"
             "        waiting.remove(s)\n"
             "        if b'too many connections' in s.recv(256): refused += 1\n"
             "print('R:refused:%d' % refused, flush=True)\n"
             "time.sleep(600)\n");
  auto started = [&] {
    std::ifstream in(pids);
    std::vector<int> out;
    for (int pid = 0; in >> pid;) out.push_back(pid);
    return out;
  };
  auto session = sandbox::spawn_in_appcontainer({work, std::nullopt, std::nullopt, {}, 200, 24}, "true");
  ASSERT_TRUE(session) << session.error().message;
  std::thread keeper([guard = session->guard] { guard->run_guard(); });
  TerminalReader reader(std::move(session->reader));
  ASSERT_TRUE(session->writer->write_all("/usr/bin/python3 flood.py &\n"));
  bool const answered = reader.wait_for("R:refused:");
  bool const running = eventually([&] { return started().size() >= 3; }, std::chrono::seconds(20));
  // The shell ends with its requests still running.
  ASSERT_TRUE(session->writer->write_all("exit\n"));
  keeper.join();
  ASSERT_TRUE(eventually([&] { return reader.ended(); }));
  std::string const out = reader.text();
  ASSERT_TRUE(answered) << out;
  ASSERT_TRUE(running) << out;
  auto const found = statuses(out);
  ASSERT_EQ(found.count("refused"), 1u) << out;
  EXPECT_EQ(found.at("refused"), 9) << out;
  EXPECT_EQ(started().size(), 3u);
  for (int pid : started()) EXPECT_NE(::kill(pid, 0), 0) << pid << " still runs after the session";
}

// Socket files outside the grants are not there at all for the shell, wherever they lie; one
// inside its grant is reachable, as everything there is.
TEST_F(ConfinedShellTest, SocketFilesOutsideTheGrantsAreOutOfReach) {
  fs::path const work = make_tree("work", 0, 0);
  ASSERT_NO_FATAL_FAILURE(grant_work_folder(work));
  VisibleFolder var_tmp;  // below /var/tmp
  PathSocket outside(var_tmp.path() / "daemon.sock");
  PathSocket inside(work / "own.sock");
  write_text(work / "connect.py",
             "import socket, sys\n"
             "for name, path in (('var', sys.argv[1]), ('own', sys.argv[2])):\n"
             "    s = socket.socket(socket.AF_UNIX)\n"
             "    try:\n"
             "        s.connect(path)\n"
             "        print('R:' + name + ':0')\n"
             "    except OSError as e:\n"
             "        print('R:' + name + ':' + str(e.errno))\n");
  std::string const out =
      run_shell({work, std::nullopt, std::nullopt, {}, 160, 24},
                {"/usr/bin/python3 connect.py " + (var_tmp.path() / "daemon.sock").string() + " " +
                     (work / "own.sock").string(),
                 attempt("var-listing", "ls /var/tmp"),
                 attempt("run-sockets", "find /run -type s | grep -q .")});
  auto const found = statuses(out);
  ASSERT_EQ(found.size(), 4u) << out;
  EXPECT_EQ(found.at("var"), ENOENT) << out;
  EXPECT_EQ(found.at("own"), 0) << out;
  EXPECT_NE(found.at("var-listing"), 0) << out;
  EXPECT_NE(found.at("run-sockets"), 0) << out;
}

// A link swapped into a granted folder's path after the launch looked at it, while bubblewrap
// sets the view up (here by a stand-in that swaps it and then runs the real one), would bind the
// link's target in its place: the start helper finds another folder there and nothing starts.
TEST(ConfinedPty, AFolderSwappedWhileTheViewIsSetUpStopsTheStart) {
  if (platform::confinement_abi() < platform::kRequiredConfinementAbi)
    GTEST_SKIP() << "this kernel's Landlock cannot confine a shell";
  TempFolder tmp;
  fs::path const work = tmp / "work";
  fs::path const other = tmp / "other";
  fs::create_directories(work);
  fs::create_directories(other);
  fs::path const swapping = tmp / "bwrap";
  write_text(swapping, "#!/bin/sh\nmv '" + work.string() + "' '" + work.string() +
                           ".real' && ln -s '" + other.string() + "' '" + work.string() +
                           "' && exec /usr/bin/bwrap \"$@\"\n");
  fs::permissions(swapping, fs::perms::owner_all);
  platform::Confinement confinement;
  confinement.folders.push_back({work, true, true, false});
  platform::PtyOpenRequest request;
  request.program = "/bin/true";
  platform::override_namespace_wrapper(swapping);
  auto child = platform::open_confined_pty_child(request, confinement);
  platform::override_namespace_wrapper(std::nullopt);
  ASSERT_FALSE(child);
  EXPECT_EQ(
      child.error().message,
      "the sandbox was not started: a folder bound into its view was replaced while it was set up");
  EXPECT_TRUE(fs::is_symlink(work));  // the stand-in did swap it
}

// A link on the way to the client's state, replaced after the launch walked it and while
// bubblewrap sets the view up (by a stand-in that swaps it and then runs the real one), would
// lead the names the shell must not change elsewhere: the start helper finds another link there
// and nothing starts.
TEST(ConfinedPty, ALinkSwappedOnTheWayWhileTheViewIsSetUpStopsTheStart) {
  if (platform::confinement_abi() < platform::kRequiredConfinementAbi)
    GTEST_SKIP() << "this kernel's Landlock cannot confine a shell";
  TempFolder tmp;
  fs::path const home = tmp / "home";
  fs::create_directories(home / "dotfiles" / "config" / "app");
  fs::create_directories(home / "elsewhere" / "app");
  fs::create_directory_symlink("dotfiles/config", home / ".config");
  auto walked = platform::walk_name_by_name(home / ".config" / "app");
  ASSERT_TRUE(walked) << walked.error().message;
  fs::path const swapping = tmp / "bwrap";
  std::string const link = (home / ".config").string();
  write_text(swapping, "#!/bin/sh\nrm '" + link + "' && ln -s elsewhere '" + link + "' && exec /usr/bin/bwrap \"$@\"\n");
  fs::permissions(swapping, fs::perms::owner_all);
  platform::Confinement confinement;
  confinement.folders.push_back({home, true, true, false});
  confinement.read_only.push_back(walked->resolved);
  confinement.fixed_names = walked->way;
  platform::PtyOpenRequest request;
  request.program = "/bin/true";
  platform::override_namespace_wrapper(swapping);
  auto child = platform::open_confined_pty_child(request, confinement);
  platform::override_namespace_wrapper(std::nullopt);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message,
            "the sandbox was not started: a link on the way to the client's own folders was replaced while its "
            "view was set up");
  EXPECT_EQ(fs::read_symlink(home / ".config"), "elsewhere");  // the stand-in did swap it
}

}  // namespace
}  // namespace norvel::test
