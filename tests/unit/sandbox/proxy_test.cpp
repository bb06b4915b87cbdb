// The network proxy: request parsing, the wire protocol through its socket, the peer check and
// stopping.
#include "sandbox_fixture.hpp"

#include "platform/local_socket.hpp"
#include "platform/known_folders.hpp"
#include "platform/process_info.hpp"
#include "sandbox/proxy.hpp"
#include "sandbox/proxy_request.hpp"
#include "support/log_capture.hpp"

#include <gmock/gmock.h>

#include <fstream>
#include <random>

#include <signal.h>

namespace norvel::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Turns one-line requests into runs of three network programs and streams the output back over a
// local socket. The parser maps a request to a word and arguments, or to a complete error reply;
// the socket tests then follow a request through the peer check, the program and the closing end
// marker. A proxy must have its options set before it starts and a session admitted before it
// answers. Shell scripts serve as the programs, so output and running time are known and no
// network is needed.
TEST(ProxyRequest, WordsAreMappedToTheSystemProgramsOrRefused) {
  struct Case {
    std::string request;
    std::string word;
    std::vector<std::string> args;
  };
  // Options are translated, not passed on. In the third row -t removes the default count of 4, -w
  // 1500 is in milliseconds and rounds up to -W 2 in seconds, and /l is read like -l and becomes
  // -s. The host always ends up last, wherever the request put it.
  for (auto const& c : std::vector<Case>{
           {"PING 127.0.0.1 -n 1", "ping", {"-c", "1", "127.0.0.1"}},
           {"ping\thost.example\r", "ping", {"-c", "4", "host.example"}},
           {"ping -t -w 1500 /l 32 ::1", "ping", {"-W", "2", "-s", "32", "::1"}},
           {"tracert -d -h 5 10.0.0.1", "tracert", {"-n", "-m", "5", "10.0.0.1"}},
           {"pathping -n -4 example.org", "pathping", {"-n", "-4", "example.org"}},
       }) {
    auto parsed = sandbox::parse_proxy_request(c.request);
    ASSERT_TRUE(parsed) << c.request << ": " << parsed.error().message;
    EXPECT_EQ(parsed->word, c.word);
    EXPECT_EQ(parsed->args, c.args) << c.request;
  }
  struct Refusal {
    std::string request;
    std::string reply;
  };
  // The command word is lower-cased but must then match exactly, so Ping.exe is refused. Arguments
  // are numbered from 1 after the word: in the row with >out, the address is argument 1 and the
  // redirection argument 2.
  for (auto const& c : std::vector<Refusal>{
           {"", "ERROR: empty command\n__END__\n"},
           {" \t ", "ERROR: empty command\n__END__\n"},
           {"Ping.exe 127.0.0.1", "ERROR: command 'ping.exe' not allowed\n__END__\n"},
           {"cmd /c dir", "ERROR: command 'cmd' not allowed\n__END__\n"},
           {"ping 127.0.0.1&calc", "ERROR: argument 1 holds a character that is not allowed\n__END__\n"},
           {"ping 127.0.0.1 >out", "ERROR: argument 2 holds a character that is not allowed\n__END__\n"},
           {"ping -f 127.0.0.1", "ERROR: option '-f' not supported by ping\n__END__\n"},
           {"ping -n x 127.0.0.1", "ERROR: option '-n' needs a number\n__END__\n"},
           {"ping a b", "ERROR: expected exactly one host name or address\n__END__\n"},
           {"tracert", "ERROR: expected exactly one host name or address\n__END__\n"},
           {"ping a/b", "ERROR: 'a/b' is not a host name or address\n__END__\n"},
       }) {
    auto parsed = sandbox::parse_proxy_request(c.request);
    ASSERT_FALSE(parsed) << c.request;
    // The error message is already the full reply, end marker included, so the server can send it
    // unchanged.
    EXPECT_EQ(parsed.error().message, c.reply) << c.request;
  }
}

class ProxyTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // Socket paths have a short limit, which the test folder's long name would pass.
    sockets = platform::temp_dir() / ("nsb-" + std::to_string(std::random_device{}()));
    fs::create_directories(sockets);
    // Sets the mode to exactly owner access, whatever the umask gave the new folder.
    fs::permissions(sockets, fs::perms::owner_all, fs::perm_options::replace);
    sandbox::ProxyOptions options;
    options.socket_dir = sockets;
    // Echoing the arguments lets a test see what the program really received; the line on stderr
    // shows whether both streams are forwarded.
    options.programs.ping = script("ping", "echo \"ping $*\"\necho warn >&2\n");
    // Sleeps far longer than the deadline of 1000 ms set below, so it ends early or not at all
    // within a test's patience.
    options.programs.tracert = script("tracert", "sleep 30\n");
    // Never created, so starting it fails.
    options.programs.pathping = root() / "not-installed";
    options.timings.deadline = std::chrono::milliseconds(1000);
    sandbox::set_proxy_options(options);
  }
  void TearDown() override {
    // The options are process-wide and would otherwise carry over into later tests.
    sandbox::set_proxy_options({});
    std::error_code ec;
    // This folder lies outside the fixture's scratch folder, so nothing else removes it. The error
    // code keeps a failed removal from throwing.
    fs::remove_all(sockets, ec);
    SandboxTest::TearDown();
  }
  fs::path sockets;
  fs::path script(std::string const& name, std::string const& body) {
    fs::path const p = root() / "bin" / name;
    write_text(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  // Starts a proxy and admits this process's session, without which each exchange would come back
  // empty. It uses EXPECT and a null return because a fatal assertion cannot be used in a function
  // that returns a value; callers check the pointer.
  std::unique_ptr<sandbox::SandboxProxy> start_admitting_us() {
    auto proxy = sandbox::start_sandbox_proxy(root() / "work");
    EXPECT_TRUE(proxy);
    if (!proxy) return nullptr;
    (*proxy)->admit_session(own_session_id());
    return std::move(*proxy);
  }
  // Sends the bytes and reads until the proxy closes the connection.
  static std::string exchange(std::string const& pipe, std::string const& bytes) {
    auto stream = platform::connect_local(pipe);
    // A failed connection becomes reply text, so a comparison shows the cause instead of an empty
    // string.
    if (!stream) return "connect: " + stream.error().message;
    // A refused peer may see its connection closed before the write.
    if (!bytes.empty()) (void)(*stream)->write_all(bytes);
    std::string reply;
    char buffer[4096];
    for (;;) {
      auto n = (*stream)->read(buffer, sizeof buffer);
      // A read error and the end of the stream both finish the reply, and what arrived before is
      // kept.
      if (!n || *n == 0) return reply;
      reply.append(buffer, *n);
    }
  }
};

TEST_F(ProxyTest, OneRequestOneStreamedReply) {
  auto proxy = start_admitting_us();
  ASSERT_TRUE(proxy);
  EXPECT_THAT(proxy->pipe_name(), StartsWith((sockets / (sandbox::workdir_profile_name(root() / "work") + "-Proxy-")).string()));
  // The capitals and -n 1 are sent on purpose: the script's echo must show ping and -c 1.
  std::string const reply = exchange(proxy->pipe_name(), "PING 127.0.0.1 -n 1\nping second line\n");
  // Output of both streams, then the end marker; the second line is never read.
  EXPECT_THAT(reply, HasSubstr("ping -c 1 127.0.0.1\n"));
  EXPECT_THAT(reply, HasSubstr("warn\n"));
  // The two streams may arrive in either order, so the lines are looked for separately and the
  // total length proves that nothing else was sent.
  EXPECT_EQ(reply.size(), std::string("ping -c 1 127.0.0.1\nwarn\n\n__END__\n").size());
  EXPECT_THAT(reply, ::testing::EndsWith("\n\n__END__\n"));

  // A program that cannot be started still gets an answer ending in the marker, so the client is
  // not left waiting.
  EXPECT_EQ(exchange(proxy->pipe_name(), "pathping host\n"),
            "ERROR: failed to execute 'pathping': spawn failed: posix_spawn failed: No such file or directory (os "
            "error 2)\n\n__END__\n");
  EXPECT_EQ(exchange(proxy->pipe_name(), "\xff\xfe\n"), "ERROR: invalid UTF-8\n__END__\n");
  EXPECT_EQ(exchange(proxy->pipe_name(), "del x\n"), "ERROR: command 'del' not allowed\n__END__\n");
}

TEST_F(ProxyTest, RequestLimitCountsOnlyBeforeTheLineFeed) {
  auto proxy = start_admitting_us();
  ASSERT_TRUE(proxy);
  std::string const at_limit(8192, ' ');
  // 8192 bytes are allowed and the line feed is not counted; the request gets as far as the
  // parser, which finds it blank.
  EXPECT_EQ(exchange(proxy->pipe_name(), at_limit + "\n"), "ERROR: empty command\n__END__\n");
  // One byte over, with no line feed: the refusal must not wait for the line to end.
  EXPECT_EQ(exchange(proxy->pipe_name(), std::string(8193, 'a')), "ERROR: request too long\n__END__\n");
  LogCapture log;
  ASSERT_TRUE(platform::connect_local(proxy->pipe_name()));  // closed at once, nothing sent
  // The server notices the disconnect on its own thread, so the log is polled instead of read
  // once.
  ASSERT_TRUE(eventually([&] { return log.contains("[SANDBOX_PROXY] Read request failed: Client disconnected during read"); }));
}

TEST_F(ProxyTest, ProgramThatOutlivesTheDeadlineIsKilled) {
  auto proxy = start_admitting_us();
  ASSERT_TRUE(proxy);
  auto const started = std::chrono::steady_clock::now();
  // The timeout appears twice: first as a line added to the program's output, then as the reason
  // in the final error before the marker.
  EXPECT_EQ(exchange(proxy->pipe_name(), "tracert host\n"),
            "\r\nERROR: command timed out after 1s\r\nERROR: failed to execute 'tracert': command timed out after "
            "1s\n\n__END__\n");
  // The limit lies well below the script's 30 seconds, so waiting for the script to finish would
  // fail here, while a slow machine still passes.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST_F(ProxyTest, PeersOutsideTheSandboxedSessionAreRefused) {
  // Started directly, not through start_admitting_us, so that no session is admitted at first.
  auto proxy = sandbox::start_sandbox_proxy(root() / "work");
  ASSERT_TRUE(proxy);
  LogCapture log;
  // Nothing admitted yet: even this user's own process is turned away without a reply.
  EXPECT_EQ(exchange((*proxy)->pipe_name(), "ping host\n"), "");
  (*proxy)->admit_session(1);
  EXPECT_EQ(exchange((*proxy)->pipe_name(), "ping host\n"), "");
  EXPECT_TRUE(log.contains("[SANDBOX_PROXY] Refused peer: pid="));
  // Connecting to a socket file on Linux needs write permission on it, so clearing the group and
  // other bits keeps ordinary users out before the peer check runs.
  EXPECT_EQ(fs::status((*proxy)->pipe_name()).permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);
}

TEST_F(ProxyTest, StopEndsTheServerOnceAndRemovesTheSocket) {
  auto proxy = start_admitting_us();
  ASSERT_TRUE(proxy);
  // Copied first, as the name is needed after the proxy has stopped.
  std::string const pipe = proxy->pipe_name();
  LogCapture log;
  proxy->stop();
  // Stopping again must do nothing; the count below finds a single log line for both calls.
  proxy->stop();
  int stops = 0;
  for (auto const& l : log.lines()) stops += l == "[SANDBOX_PROXY] Stopping proxy: " + pipe;
  EXPECT_EQ(stops, 1);
  // Checked without polling: the loop must have ended by the time stop returns.
  EXPECT_THAT(log.lines(), Contains("[SANDBOX_PROXY] Server loop exited for " + pipe));
  // Looks at the path itself without following a link, so even a dangling leftover would be found.
  EXPECT_FALSE(fs::exists(fs::symlink_status(pipe)));
  EXPECT_FALSE(platform::connect_local(pipe));
}

// A sandboxed process may keep only a few requests going: further connections are refused at
// once. When its session ends the proxy ends what it still serves: the programs it started are
// gone when stop returns, and the open connections are closed.
TEST_F(ProxyTest, ConnectionsPastTheBoundAreRefusedAndStopEndsWhatIsServed) {
  auto options = sandbox::proxy_options();
  options.max_connections = 2;
  // With a minute's deadline, a timeout cannot be what ends the programs; stop has to do it.
  options.timings.deadline = std::chrono::milliseconds(60'000);
  fs::path const pids = root() / "pids";
  // The shell writes its own process id and exec then keeps that id for sleep, so the id in the
  // file is the one to check later.
  options.programs.tracert = script("slow", "echo $$ >> '" + pids.string() + "'\nexec sleep 60\n");
  sandbox::set_proxy_options(options);
  auto proxy = start_admitting_us();
  ASSERT_TRUE(proxy);
  std::vector<std::unique_ptr<platform::LocalStream>> held;
  for (int i = 0; i < 2; ++i) {
    auto stream = platform::connect_local(proxy->pipe_name());
    ASSERT_TRUE(stream);
    ASSERT_TRUE((*stream)->write_all("tracert host\n"));
    // Keeping the streams open holds both places; dropping one would free a place for the third
    // request.
    held.push_back(std::move(*stream));
  }
  auto started = [&] {
    std::ifstream in(pids);
    std::vector<int> out;
    for (int pid = 0; in >> pid;) out.push_back(pid);
    return out;
  };
  // Two recorded ids mean both programs are running, so the bound is reached before the next
  // connection is tried.
  ASSERT_TRUE(eventually([&] { return started().size() == 2; }));
  // This ping would be answered if there were room, so the refusal can come from the bound alone.
  EXPECT_EQ(exchange(proxy->pipe_name(), "ping host\n"), sandbox::kTooManyConnections);
  auto const stopping = std::chrono::steady_clock::now();
  proxy->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(10));
  // Signal 0 sends nothing and just tests whether the process exists. One that has ended but was
  // not yet waited for still counts as existing, so stop must also collect the programs it kills.
  for (int pid : started()) EXPECT_NE(::kill(pid, 0), 0) << pid << " still runs";
  for (auto& stream : held) {
    char buffer[256];
    std::string rest;
    for (;;) {
      auto n = stream->read(buffer, sizeof buffer);
      // The loop ends when the proxy closes the connection, which shows that stop does not leave
      // the clients hanging.
      if (!n || *n == 0) break;
      rest.append(buffer, *n);
    }
    EXPECT_EQ(rest.find("__END__"), std::string::npos) << rest;  // ended, not answered
  }
}

}  // namespace
}  // namespace norvel::test
