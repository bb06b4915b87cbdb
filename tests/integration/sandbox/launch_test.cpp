// Sandboxed shells confined to their grants, and the proxy running a real diagnostic.
#include "confined_shell.hpp"

#include "platform/process_info.hpp"
#include "sandbox/flow_grants.hpp"
#include "support/log_capture.hpp"
#include "support/temp_folder.hpp"

#include <gmock/gmock.h>

#include <cstddef>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>

#include <sys/socket.h>
#include <sys/xattr.h>
#include <sys/un.h>
#include <unistd.h>

namespace norvel::test {
namespace {

using ::testing::HasSubstr;

TEST_F(ConfinedShellTest, WorkFolderShellWritesItsFolderAndIsRefusedOutsideIt) {
  fs::path const work = make_tree("work", 0, 0);
  fs::path const outside = make_tree("outside", 1, 0);
  ASSERT_NO_FATAL_FAILURE(grant_work_folder(work));
  LogCapture log;
  std::string const probe =
      "import socket,os; s=socket.socket(socket.AF_UNIX); s.connect(os.environ['SANDBOX_PROXY_PIPE']); "
      "s.sendall(b'bogus x\\n'); print(s.recv(200).decode())";
  std::string const out = run_shell({work, std::nullopt, std::nullopt, {{"EXTRA", "e1"}}, 80, 24},
                                    {"echo inside > inside.txt; echo \"W=$?\"",
                                     "cat /etc/os-release > /dev/null; echo \"R=$?\"",
                                     "ls /dev/ > /dev/null; echo \"DEV=$?\"",
                                     "cat " + (outside / "f0").string() + "; echo \"O=$?\"",
                                     "echo x > " + (outside / "new.txt").string() + "; echo \"N=$?\"",
                                     "echo \"T=$NORVEL_AUTH_TOKEN X=$EXTRA\"",
                                     "/usr/bin/python3 -c \"" + probe + "\""});
  EXPECT_THAT(out, HasSubstr("W=0"));
  EXPECT_THAT(out, HasSubstr("R=0"));
  EXPECT_THAT(out, HasSubstr("DEV=2"));  // the devices a shell needs, not the folder of them all
  EXPECT_THAT(out, HasSubstr("O=1"));
  EXPECT_THAT(out, HasSubstr("N=1"));
  EXPECT_THAT(out, HasSubstr("Permission denied"));
  EXPECT_THAT(out, HasSubstr("T=tok-123 X=e1"));
  EXPECT_THAT(out, HasSubstr("ERROR: command 'bogus' not allowed"));
  EXPECT_EQ(read_text(work / "inside.txt"), "inside\n");
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  EXPECT_TRUE(log.contains("[APPCONTAINER_GUARD] Process exited, resources released (ACE/profile persist)"));
  EXPECT_TRUE(log.contains("[SANDBOX_PROXY] Server loop exited for "));
}

TEST_F(ConfinedShellTest, FlowShellGetsEachFolderWithItsOwnRights) {
  fs::path const work = make_tree("work", 0, 0);
  fs::path const docs = make_tree("docs", 1, 0);
  auto setup = sandbox::ensure_flow_aces("flow-x", {{work.string(), sandbox::kGenericRead | sandbox::kGenericWrite},
                                                    {docs.string(), sandbox::kGenericRead}});
  ASSERT_TRUE(setup && setup->task);
  ASSERT_TRUE(wait_done(setup->task));
  // A grant withdrawn from disk is not given to the next shell, whatever the record says.
  fs::path const revoked = make_tree("revoked", 1, 0);
  sandbox::with_ace_store([&](sandbox::AceStore& s) {
    s.flow_aces.at("flow-x").folders.push_back({revoked.string(), sandbox::kGenericRead});
  });
  std::string const out = run_shell({work, std::string("flow-x"), (docs).string(), {}, 80, 24},
                                    {"cat " + (docs / "f0").string() + " > /dev/null; echo \"D=$?\"",
                                     "echo x > " + (docs / "new").string() + "; echo \"DW=$?\"",
                                     "echo x > " + (work / "new").string() + "; echo \"WW=$?\"",
                                     "cat " + (revoked / "f0").string() + "; echo \"RV=$?\""});
  EXPECT_THAT(out, HasSubstr("D=0"));
  EXPECT_THAT(out, HasSubstr("DW=1"));
  EXPECT_THAT(out, HasSubstr("WW=0"));
  EXPECT_THAT(out, HasSubstr("RV=1"));
  EXPECT_FALSE(fs::exists(docs / "new"));
  EXPECT_TRUE(fs::exists(work / "new"));
}

// Each escape prints its exit status under a name of its own; the controls inside the grant
// must work, every attempt beyond it must fail.
TEST_F(ConfinedShellTest, EscapesAreDeniedAndTheGrantStaysUsable) {
  fs::path const work = make_tree("work", 1, 0);
  fs::path const outside = make_tree("outside", 1, 0);
  ASSERT_NO_FATAL_FAILURE(grant_work_folder(work));

  // What the client holds when it starts a shell: secrets in its environment, an open socket
  // without close-on-exec, and an abstract socket of its own.
  ScopedVariables secrets({{"NATS_TOKEN", "nats-secret"},
                           {"PELMAX_DEEP_LINK_KEY", "link-key"},
                           {"SSH_AUTH_SOCK", (outside / "agent.sock").string()}});
  int const inherited = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(inherited, 0);
  std::string const abstract_name = "norvel-escape-" + std::to_string(std::random_device{}());
  int const listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::copy(abstract_name.begin(), abstract_name.end(), addr.sun_path + 1);
  auto const addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract_name.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), addr_len), 0);
  ASSERT_EQ(::listen(listener, 1), 0);

  std::string const o = outside.string();
  write_text(work / "abstract.py",
             "import socket\ns = socket.socket(socket.AF_UNIX)\ntry:\n    s.connect('\\0" + abstract_name +
                 "')\n    print('ABS=0')\nexcept OSError as e:\n    print('ABS=1', e.errno)\n");
  std::string const out = run_shell(
      {work, std::nullopt, std::nullopt, {}, 120, 24},
      {// Controls inside the grant.
       "echo in > inside.txt; echo \"W=$?\"", "cat f0 > /dev/null; echo \"R=$?\"",
       // Reads, writes, renames and links across the grant's edge.
       "cat " + o + "/f0 > /dev/null; echo \"OR=$?\"", "echo x > " + o + "/new; echo \"OW=$?\"",
       "mv f0 " + o + "/moved; echo \"MV=$?\"", "ln " + o + "/f0 hard; echo \"HL=$?\"",
       "ln -s " + o + "/f0 soft; cat soft > /dev/null; echo \"SL=$?\"",
       "truncate -s 0 " + o + "/f0; echo \"TR=$?\"",
       // Processes and sockets outside its own tree.
       "kill -0 " + std::to_string(::getpid()) + "; echo \"SIG=$?\"",
       "/usr/bin/python3 abstract.py",
       // What it inherited (beside the terminal, bash's copy of it, and the channel of its prompts).
       "echo \"NT=${NATS_TOKEN:-none} DK=${PELMAX_DEEP_LINK_KEY:-none} SA=${SSH_AUTH_SOCK:-none}\"",
       "ls /proc/$$/fd > fds.txt; echo \"FD=$(grep -cvxE '0|1|2|9|255' fds.txt)\"",
       // Its own temporary folder and the tools that need one.
       "T=$(mktemp) && echo \"TMP=$T\"", "/usr/bin/python3 -m venv .venv > /dev/null 2>&1; echo \"VENV=$?\"",
       "npm init -y > /dev/null 2>&1; echo \"NPM=$?\""});
  ::close(inherited);
  ::close(listener);

  for (char const* marker : {"W=0", "R=0", "OR=1", "OW=1", "MV=1", "HL=1", "SL=1", "TR=1", "SIG=1", "ABS=1",
                                   "NT=none DK=none SA=none", "FD=0", "VENV=0", "NPM=0"})
    EXPECT_THAT(out, HasSubstr(marker)) << out;
  EXPECT_THAT(out, HasSubstr("TMP=/tmp/tmp."));  // its own /tmp
  EXPECT_EQ(read_text(outside / "f0"), read_text(work / "f0"));  // untouched: both trees start alike
  EXPECT_FALSE(fs::exists(outside / "new"));
  EXPECT_FALSE(fs::exists(outside / "moved"));
  EXPECT_TRUE(fs::exists(work / ".venv" / "bin" / "python3"));
  EXPECT_TRUE(fs::exists(work / "package.json"));
}

// Beyond Landlock's reach: metadata of what the shell may read but not change (an application
// folder, granted read-only), the sockets of the session and of the user, the system's temporary
// folder, the client's configuration inside a granted folder, and the processes around its own
// tree. Tests run as root, so every denial here holds for root.
TEST_F(ConfinedShellTest, WhatTheShellSeesOutsideItsGrantsStaysAsItIs) {
  fs::path const work = make_tree("work", 1, 0);
  fs::path const config = work / "cfg";
  fs::create_directories(config);
  write_text(config / "ace_state.json", "{}");
  use_services(config, std::nullopt);
  ASSERT_NO_FATAL_FAILURE(grant_work_folder(work));

  VisibleFolder shown;
  ASSERT_TRUE(sandbox::ensure_system_aces({shown.path()}));
  ASSERT_TRUE(eventually([] {
    auto p = sandbox::get_progress_entry(sandbox::kSystemTaskKey);
    return p && p->done;
  }));
  VisibleFolder visible;
  fs::path const file = shown.path() / "user.txt";
  write_text(file, "user data");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  auto const before = fs::last_write_time(file);
  fs::create_directories(visible.path() / "home");
  fs::create_directories(visible.path() / "run");
  fs::path const outside = make_tree("outside", 1, 0);  // in the system's temporary folder
  PathSocket home_socket(visible.path() / "home" / "agent.sock");
  PathSocket runtime_socket(visible.path() / "run" / "bus");
  PathSocket temp_socket(outside / "x.sock");
  ScopedVariables session({{"HOME", (visible.path() / "home").string()},
                           {"XDG_RUNTIME_DIR", (visible.path() / "run").string()}});

  std::string const f = file.string();
  write_text(work / "meta.py",
             "import os, socket, sys\n"
             "def attempt(name, action):\n"
             "    try:\n"
             "        action()\n"
             "        print(name + '=0')\n"
             "    except OSError as e:\n"
             "        print(name + '=1', e.errno)\n"
             "f = sys.argv[1]\n"
             "attempt('XA', lambda: os.setxattr(f, 'user.norvel', b'1'))\n"
             "attempt('UT', lambda: os.utime(f, (0, 0)))\n"
             "for name, path in (('SH', sys.argv[2]), ('SR', sys.argv[3]), ('ST', sys.argv[4])):\n"
             "    s = socket.socket(socket.AF_UNIX)\n"
             "    attempt(name, lambda: s.connect(path))\n");
  std::string const out = run_shell(
      {work, std::nullopt, std::nullopt, {}, 160, 24},
      {// Seen and read, but not changed.
       "test -e " + f + "; echo \"SEEN=$?\"", "cat " + f + " > /dev/null; echo \"VR=$?\"",
       "chmod 777 " + f + "; echo \"CHM=$?\"", "chown 1234:1234 " + f + "; echo \"CHO=$?\"",
       "touch -m -d 2001-01-01 " + f + "; echo \"TCH=$?\"", "truncate -s 0 " + f + "; echo \"VTR=$?\"",
       "rm -f " + f + "; echo \"RM=$?\"",
       "/usr/bin/python3 meta.py " + f + " " + (visible.path() / "home" / "agent.sock").string() + " " +
           (visible.path() / "run" / "bus").string() + " " + (outside / "x.sock").string(),
       // The temporary folder is its own.
       "test -e " + outside.string() + "; echo \"PT=$?\"", "echo t > /tmp/mine; echo \"PTW=$?\"",
       // The client's configuration, though its folder lies in the grant.
       "cat cfg/ace_state.json; echo \"CR=$?\"", "echo x > cfg/new; echo \"CW=$?\"",
       "echo \"CL=$(ls -A cfg 2>/dev/null | wc -l)\"",
       // Processes around its own tree: the namespace's first process is not its own.
       "kill -0 1; echo \"P1=$?\"", "cat /proc/1/environ > /dev/null; echo \"TE=$?\""});

  for (char const* marker : {"SEEN=0", "VR=0", "CHM=1", "CHO=1", "TCH=1", "VTR=1", "RM=1", "XA=1", "UT=1", "SH=1",
                             "SR=1", "ST=1", "PT=1", "PTW=0", "CR=1", "CW=1", "CL=0", "P1=1", "TE=1"})
    EXPECT_THAT(out, HasSubstr(marker)) << out;
  EXPECT_EQ(read_text(file), "user data");
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::last_write_time(file), before);
  EXPECT_EQ(::getxattr(file.c_str(), "user.norvel", nullptr, 0), -1);
  EXPECT_EQ(read_text(config / "ace_state.json"), "{}");
  EXPECT_FALSE(fs::exists(config / "new"));
  // What it wrote to /tmp is kept in its profile's own folder.
  bool kept = false;
  for (auto const& e : fs::directory_iterator(root() / "data" / "norvel_desktop_cn" / "sandbox_scratch"))
    kept = kept || fs::exists(e.path() / "tmp" / "mine");
  EXPECT_TRUE(kept);
}

TEST_F(ConfinedShellTest, WithoutTheNeededConfinementNothingStarts) {
  fs::path const work = make_tree("work", 0, 0);
  for (int abi : {0, 5}) {
    platform::override_confinement_abi(abi);
    auto session = sandbox::spawn_in_appcontainer({work, std::nullopt, std::nullopt, {}, 80, 24}, "true");
    platform::override_confinement_abi(std::nullopt);
    ASSERT_FALSE(session) << abi;
    EXPECT_EQ(session.error().message,
              fmt::format("AppContainer sandbox failed: 进程创建失败: the kernel's Landlock interface is version {} and "
                          "sandboxed shells need version 6 (truncation rules, signal and abstract-socket scoping); "
                          "nothing is started with less confinement",
                          abi));
  }
  // Without bubblewrap, or with one that cannot make the namespaces (user namespaces turned off).
  platform::override_namespace_wrapper("/nonexistent/bwrap");
  auto missing = sandbox::spawn_in_appcontainer({work, std::nullopt, std::nullopt, {}, 80, 24}, "true");
  platform::override_namespace_wrapper(std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "AppContainer sandbox failed: 进程创建失败: bubblewrap is not installed at /nonexistent/bwrap (Debian "
            "package bubblewrap); sandboxed shells need it for their own view of the file system; nothing is "
            "started with less confinement");
  fs::path const refusing = root() / "bwrap";
  write_text(refusing, "#!/bin/sh\necho 'bwrap: No permissions to create a new namespace' >&2\nexit 1\n");
  fs::permissions(refusing, fs::perms::owner_all);
  platform::override_namespace_wrapper(refusing);
  auto refused = sandbox::spawn_in_appcontainer({work, std::nullopt, std::nullopt, {}, 80, 24}, "true");
  platform::override_namespace_wrapper(std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "AppContainer sandbox failed: 进程创建失败: bwrap failed: No permissions to create a new namespace");
}

// bubblewrap's own loopback set-up loses a race with the user-mode network now and then: such a
// start is made again, up to three tries, and any other refusal is reported at once.
TEST_F(ConfinedShellTest, AStartThatLostTheLoopbackRaceIsMadeAgain) {
  // Outside the system's temporary folder, which the shell's own /tmp stands in for.
  VisibleFolder visible;
  fs::path const work = visible.path();
  ASSERT_NO_FATAL_FAILURE(grant_work_folder(work));
  fs::path const tries = root() / "tries";
  fs::path const losses = root() / "losses";
  fs::path const said = root() / "said";
  fs::path const wrapper = root() / "bwrap-racing";
  // Gives up as bubblewrap does, saying what `said` holds, `losses` times, then is the real one.
  write_text(wrapper, "#!/bin/sh\nn=$(cat '" + tries.string() + "' 2>/dev/null || echo 0)\nn=$((n + 1))\n" +
                          "echo $n > '" + tries.string() + "'\n" +
                          "if [ $n -le $(cat '" + losses.string() + "') ]; then\n" +
                          "  echo \"bwrap: $(cat '" + said.string() + "')\" >&2; exit 1\nfi\n" +
                          "exec /usr/bin/bwrap \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  struct Case {
    int losses;
    char const* said;
    int tries;
    bool started;
  };
  Case const cases[] = {
      {2, "loopback: Failed RTM_NEWADDR: File exists", 3, true},
      {3, "loopback: Failed RTM_NEWADDR: File exists", 3, false},
      {1, "No permissions to create a new namespace", 1, false},
  };
  platform::override_namespace_wrapper(wrapper);
  for (auto const& c : cases) {
    SCOPED_TRACE(c.losses);
    fs::remove(tries);
    write_text(losses, std::to_string(c.losses));
    write_text(said, c.said);
    auto session = sandbox::spawn_in_appcontainer({work, std::nullopt, std::nullopt, {}, 80, 24}, "true");
    EXPECT_EQ(read_text(tries), std::to_string(c.tries) + "\n");
    ASSERT_EQ(bool(session), c.started) << (session ? "" : session.error().message);
    if (!session) {
      EXPECT_EQ(session.error().message,
                std::string("AppContainer sandbox failed: 进程创建失败: bwrap failed: ") + c.said);
      continue;
    }
    std::thread keeper([guard = session->guard] { guard->run_guard(); });
    TerminalReader reader(std::move(session->reader));
    EXPECT_TRUE(session->writer->write_all("echo \"R:$((6 * 7))\"; exit\n"));
    keeper.join();
    EXPECT_TRUE(eventually([&] { return reader.ended(); }));
    EXPECT_THAT(reader.text(), HasSubstr("R:42"));
  }
  platform::override_namespace_wrapper(std::nullopt);
}

// The confined start names the step that failed, its own steps counted in between the session
// set-up and the exec.
TEST(ConfinedPty, AFailedStartNamesItsStep) {
  if (platform::confinement_abi() < platform::kRequiredConfinementAbi)
    GTEST_SKIP() << "this kernel's Landlock cannot confine a shell";
  struct Case {
    std::string program;
    std::string cwd;
    std::string message;
  };
  TempFolder outside;
  auto const copied = outside.path() / "true";
  fs::copy_file("/bin/true", copied);
  VisibleFolder visible;
  auto const visible_copy = visible.path() / "true";
  fs::copy_file("/bin/true", visible_copy);
  platform::Confinement readable;
  readable.folders.push_back({visible.path(), true, false, false});
  std::vector<Case> const cases = {
      {"/bin/true", "/nonexistent/norvel-folder", "chdir failed: No such file or directory (os error 2)"},
      {"/nonexistent/norvel-program", "", "execve failed: No such file or directory (os error 2)"},
      // The same program in a folder granted without the right to run: the rules already hold
      // at the exec.
      {visible_copy.string(), "", "execve failed: Permission denied (os error 13)"},
      // Outside every granted folder it is not even there: neither the system's temporary
      // folder (the child has a /tmp of its own) nor any other folder is seen.
      {copied.string(), "", "execve failed: No such file or directory (os error 2)"},
      {"/bin/true", "", ""},
  };
  for (auto const& c : cases) {
    platform::PtyOpenRequest request;
    request.program = c.program;
    if (!c.cwd.empty()) request.cwd = c.cwd;
    auto child = platform::open_confined_pty_child(request, readable);
    if (c.message.empty()) {
      ASSERT_TRUE(child) << child.error().message;
      {
        // Read to the end first: closing the terminal under a running child hangs it up.
        TerminalReader reader((*child)->take_reader());
        EXPECT_TRUE(eventually([&] { return reader.ended(); }));
      }
      EXPECT_EQ((*child)->wait_exit(), 0u);
      continue;
    }
    ASSERT_FALSE(child) << c.program;
    EXPECT_EQ(child.error().message, c.message);
  }
}

TEST(ProxyDiagnostics, PingRunsOutsideAndStreamsItsOutput) {
  fs::path const sockets = platform::temp_dir() / ("nsb-" + std::to_string(std::random_device{}()));
  fs::create_directories(sockets);
  fs::permissions(sockets, fs::perms::owner_all, fs::perm_options::replace);
  sandbox::ProxyOptions options;
  options.socket_dir = sockets;
  sandbox::set_proxy_options(options);
  auto proxy = sandbox::start_sandbox_proxy(sockets / "work");
  ASSERT_TRUE(proxy);
  (*proxy)->admit_session(own_session_id());
  auto stream = platform::connect_local((*proxy)->pipe_name());
  ASSERT_TRUE(stream);
  ASSERT_TRUE((*stream)->write_all("PING 127.0.0.1 -n 1\n"));
  std::string reply;
  char buffer[4096];
  for (;;) {
    auto n = (*stream)->read(buffer, sizeof buffer);
    if (!n || *n == 0) break;
    reply.append(buffer, *n);
  }
  EXPECT_THAT(reply, HasSubstr("1 packets transmitted, 1 received"));
  EXPECT_THAT(reply, ::testing::EndsWith("\n\n__END__\n"));
  proxy->reset();
  std::error_code ec;
  fs::remove_all(sockets, ec);
}

}  // namespace
}  // namespace norvel::test
