// Sandboxed shells confined to their grants, and the proxy running a real diagnostic.
#include "unit/sandbox/sandbox_fixture.hpp"

#include "platform/confined_pty.hpp"
#include "platform/known_folders.hpp"
#include "platform/local_socket.hpp"
#include "platform/process_info.hpp"
#include "sandbox/commands.hpp"
#include "sandbox/flow_grants.hpp"
#include "sandbox/launch.hpp"
#include "support/log_capture.hpp"
#include "support/temp_folder.hpp"

#include <gmock/gmock.h>

#include <random>

namespace norvel::test {
namespace {

using ::testing::HasSubstr;

// Reads a shell's terminal on a thread of its own.
class TerminalReader {
 public:
  explicit TerminalReader(std::unique_ptr<platform::ByteReader> reader)
      : thread_([this, r = std::move(reader)] {
          char buffer[4096];
          for (;;) {
            auto n = r->read(buffer, sizeof buffer);
            if (!n || *n == 0) break;
            std::lock_guard lock(mutex_);
            text_.append(buffer, *n);
          }
          ended_ = true;
        }) {}
  ~TerminalReader() { thread_.join(); }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  bool wait_for(std::string const& needle) {
    return eventually([&] { return text().find(needle) != std::string::npos; }, std::chrono::seconds(20));
  }
  bool ended() const { return ended_; }

 private:
  std::mutex mutex_;
  std::string text_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

class ConfinedShellTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (platform::confinement_abi() < 1) GTEST_SKIP() << "Landlock is not available on this kernel";
    sockets = platform::temp_dir() / ("nsb-" + std::to_string(std::random_device{}()));
    fs::create_directories(sockets);
    fs::permissions(sockets, fs::perms::owner_all, fs::perm_options::replace);
    sandbox::ProxyOptions options;
    options.socket_dir = sockets;
    sandbox::set_proxy_options(options);
    sandbox::set_launch_services({[]() -> Result<fs::path> { return fail("no runtimes here"); },
                                  [] { return std::vector<fs::path>{}; },
                                  []() -> Result<fs::path> { return fail("no runtimes here"); },
                                  []() -> std::optional<fs::path> { return std::nullopt; },
                                  [] { return std::map<std::string, std::string>{}; },
                                  []() -> std::optional<std::string> { return "tok-123"; },
                                  {}});
  }
  void TearDown() override {
    sandbox::set_proxy_options({});
    sandbox::set_launch_services({});
    std::error_code ec;
    fs::remove_all(sockets, ec);
    SandboxTest::TearDown();
  }

  // Starts the shell, types the lines, and waits for the shell to end.
  std::string run_shell(sandbox::SandboxSpawnRequest request, std::vector<std::string> const& lines) {
    auto session = sandbox::spawn_in_appcontainer(std::move(request), "true");
    EXPECT_TRUE(session) << (session ? "" : session.error().message);
    if (!session) return {};
    std::thread keeper([guard = session->guard] { guard->run_guard(); });
    std::string out;
    {
      TerminalReader reader(std::move(session->reader));
      for (auto const& line : lines) EXPECT_TRUE(session->writer->write_all(line + "\n"));
      EXPECT_TRUE(session->writer->write_all("exit\n"));
      keeper.join();
      EXPECT_TRUE(eventually([&] { return reader.ended(); }));
      out = reader.text();
    }
    return out;
  }

  fs::path sockets;
};

TEST_F(ConfinedShellTest, WorkFolderShellWritesItsFolderAndIsRefusedOutsideIt) {
  fs::path const work = make_tree("work", 0, 0);
  fs::path const outside = make_tree("outside", 1, 0);
  auto setup = sandbox::commands::setup_workdir_ace(work.string());
  ASSERT_TRUE(setup) << setup.error().message;
  ASSERT_TRUE(eventually([&] {
    auto p = sandbox::get_progress_entry(sandbox::normalize_dir_key(work));
    return p && p->done;
  }));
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

// The confined start names the step that failed, its own steps counted in between the session
// set-up and the exec.
TEST(ConfinedPty, AFailedStartNamesItsStep) {
  if (platform::confinement_abi() < 1) GTEST_SKIP() << "Landlock is not available on this kernel";
  struct Case {
    std::string program;
    std::string cwd;
    std::string message;
  };
  TempFolder outside;
  auto const copied = outside.path() / "true";
  fs::copy_file("/bin/true", copied);
  std::vector<Case> const cases = {
      {"/bin/true", "/nonexistent/norvel-folder", "chdir failed: No such file or directory (os error 2)"},
      {"/nonexistent/norvel-program", "", "execve failed: No such file or directory (os error 2)"},
      // The same program outside every granted folder: the rules already hold at the exec.
      {copied.string(), "", "execve failed: Permission denied (os error 13)"},
      {"/bin/true", "", ""},
  };
  for (auto const& c : cases) {
    platform::PtyOpenRequest request;
    request.program = c.program;
    if (!c.cwd.empty()) request.cwd = c.cwd;
    auto child = platform::open_confined_pty_child(request, platform::Confinement{});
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
