// The Linux pseudo-terminal children and process trees, against real processes.
#include "platform/pty.hpp"
#include "unit/terminal/support/processes.hpp"
#include "unit/terminal/support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

namespace norvel::platform {
namespace {

std::string read_all(ByteReader& reader) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = reader.read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

using test::alive;
using test::pids_in;

PtyOpenRequest bash(std::string script) {
  PtyOpenRequest r;
  r.program = "/bin/bash";
  r.args = {"--noprofile", "--norc", "-c", std::move(script)};
  return r;
}

TEST(PtyChild, RunsTheProgramWithItsFolderAndEnvironment) {
  test::TempFolder dir;
  auto request = bash("printf '%s|%s|%s' \"$NORVEL_PROBE\" \"$PWD\" \"$(stty size)\"; exit 3");
  request.cwd = dir.path().string();
  request.env = std::map<std::string, std::string>{{"NORVEL_PROBE", "probe value"}};
  request.rows = 50;
  request.cols = 200;
  auto child = open_pty_child(request);
  ASSERT_TRUE(child) << child.error().message;
  auto reader = (*child)->take_reader();
  ASSERT_TRUE(reader);
  EXPECT_FALSE((*child)->take_reader()) << "the stream is given once";
  std::string output;
  std::thread drain([&] { output = read_all(*reader); });
  EXPECT_EQ((*child)->wait_exit(), 3u);
  drain.join();
  EXPECT_EQ(output, "probe value|" + dir.path().string() + "|50 200");
}

TEST(PtyChild, AFolderThatDoesNotExistFailsTheStart) {
  auto request = bash("true");
  request.cwd = "/nonexistent/norvel-folder";
  auto child = open_pty_child(request);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message, "chdir failed: No such file or directory (os error 2)");
}

TEST(PtyChild, AProgramThatCannotRunFailsTheStartAtExec) {
  PtyOpenRequest request;
  request.program = "/nonexistent/norvel-program";
  auto child = open_pty_child(request);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message, "execve failed: No such file or directory (os error 2)");
}

// Descriptors this process opened without close-on-exec (a socket, as the networking library
// opens them, and a pipe) stay here: the shell sees its terminal and nothing else.
TEST(PtyChild, TheShellHoldsOnlyItsTerminal) {
  int const sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  auto child = open_pty_child(bash("ls /proc/$$/fd; true"));
  for (int fd : {sock, pipe_fds[0], pipe_fds[1]}) ::close(fd);
  ASSERT_TRUE(child) << child.error().message;
  auto reader = (*child)->take_reader();
  std::string output;
  std::thread drain([&] { output = read_all(*reader); });
  EXPECT_EQ((*child)->wait_exit(), 0u);
  drain.join();
  std::istringstream listed(output);
  std::vector<std::string> fds{std::istream_iterator<std::string>(listed), {}};
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"})) << output;
}

// More typed text than the terminal can hold at once reaches the program whole (the writer
// waits for room instead of failing), and output read together with what is ready behind each
// read comes back whole and in order, with the end still told by read().
TEST(PtyChild, LongInputIsWrittenWholeAndReadyOutputIsTakenInOrder) {
  auto child = open_pty_child(bash("stty -echo; echo go; wc -c; seq 1 30000"));
  ASSERT_TRUE(child) << child.error().message;
  auto reader = (*child)->take_reader();
  auto writer = (*child)->take_writer();
  ASSERT_TRUE(reader && writer);
  std::string output;
  std::vector<char> buf(65536);
  auto read_some = [&] {
    auto n = reader->read(buf.data(), buf.size());
    if (!n || *n == 0) return false;
    std::size_t got = *n;
    while (got < buf.size()) {
      auto more = reader->read_ready(buf.data() + got, buf.size() - got);
      if (!more || *more == 0) break;
      got += *more;
    }
    output.append(buf.data(), got);
    return true;
  };
  while (output.find("go\r\n") == std::string::npos) ASSERT_TRUE(read_some()) << output;
  output.clear();
  std::string const line = std::string(99, 'x') + "\n";
  std::string text;
  for (int i = 0; i < 20000; ++i) text += line;
  Result<void> written = ok();
  std::thread typing([&] { written = writer->write_all(text + "\x04"); });
  std::thread drain([&] {
    while (read_some()) {
    }
  });
  EXPECT_EQ((*child)->wait_exit(), 0u);
  typing.join();
  drain.join();
  EXPECT_TRUE(written) << written.error().message;
  std::string expected = std::to_string(text.size()) + "\r\n";
  for (int i = 1; i <= 30000; ++i) expected += std::to_string(i) + "\r\n";
  EXPECT_EQ(output, expected);
}

TEST(PtyChild, TheEnvironmentOverlayReplacesByExactName) {
  std::vector<std::pair<std::string, std::string>> base{{"PATH", "/bin"}, {"Path", "x"}, {"B", "1"}};
  auto merged = overlay_environment(base, {{"PATH", "/opt:/bin"}, {"A", "2"}});
  EXPECT_EQ(merged, (std::vector<std::pair<std::string, std::string>>{
                        {"A", "2"}, {"B", "1"}, {"PATH", "/opt:/bin"}, {"Path", "x"}}));
}

// The channel keeps what the program itself sent, never what a process it passed the channel on
// to sent; and when the program sends faster than anyone takes, the oldest are kept (the reader
// drains the socket meanwhile, so the program never waits to send). The program is known by its
// first datagram while it runs, so it is asked while the program waits.
TEST(PtyChild, TheChannelKeepsTheProgramsOwnDatagramsOldestFirst) {
  auto request = bash(fmt::format(
      "sh -c 'printf from-a-child >&{0}'; for i in $(seq 70); do printf \"$i\" >&{0}; done; echo ready; read x",
      kChildChannelFd));
  request.channel = true;
  auto child = open_pty_child(request);
  ASSERT_TRUE(child) << child.error().message;
  auto channel = (*child)->take_channel();
  ASSERT_TRUE(channel);
  auto reader = (*child)->take_reader();
  auto writer = (*child)->take_writer();
  std::string output;
  char buf[4096];
  while (output.find("ready") == std::string::npos) {
    auto n = reader->read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0) << output;
    output.append(buf, *n);
  }
  std::vector<std::string> expected;
  for (int i = 1; i <= 64; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(channel->take(), expected);
  ASSERT_TRUE(writer->write_all("\n"));
  std::thread drain([&] { (void)read_all(*reader); });
  EXPECT_EQ((*child)->wait_exit(), 0u);
  drain.join();
  EXPECT_TRUE(channel->take().empty()) << "taken once";
}

TEST(ProcessTree, TerminateKillsChildrenGrandchildrenAndOrphans) {
  test::TempFolder dir;
  auto const pids = dir.path() / "pids";
  auto request = bash("sleep 300 & echo $! >> pids; (sleep 301 & echo $! >> pids); "
                      "bash -c 'sleep 302 & echo $! >> pids; wait' & wait");
  request.cwd = dir.path().string();
  auto child = open_pty_child(request);
  ASSERT_TRUE(child) << child.error().message;
  auto reader = (*child)->take_reader();
  std::thread drain([&] { (void)read_all(*reader); });
  ASSERT_TRUE(test::eventually([&] { return pids_in(pids).size() == 3; }));
  auto const started = pids_in(pids);
  for (int pid : started) EXPECT_TRUE(alive(pid)) << pid;

  auto tree = (*child)->process_tree();
  ASSERT_TRUE(tree);
  ASSERT_TRUE(tree->terminate());
  EXPECT_EQ((*child)->wait_exit(), 128u + 9u);
  drain.join();
  for (int pid : started) EXPECT_TRUE(test::eventually([&] { return !alive(pid); })) << pid;
}

// Programs that detach into a session of their own and lose their parent are still the tree's:
// they are inherited by the session's keeper, not by the system.
TEST(ProcessTree, TerminateKillsWhatDetachedIntoASessionOfItsOwn) {
  test::TempFolder dir;
  auto request = bash("(setsid sleep 304 & echo $! > escaped); "
                      "setsid -f sh -c 'echo $$ >> escaped; exec sleep 305'; sleep 300");
  request.cwd = dir.path().string();
  auto child = open_pty_child(request);
  ASSERT_TRUE(child) << child.error().message;
  auto reader = (*child)->take_reader();
  std::thread drain([&] { (void)read_all(*reader); });
  auto const file = dir.path() / "escaped";
  ASSERT_TRUE(test::eventually([&] { return pids_in(file).size() == 2; }));
  auto const escaped = pids_in(file);
  for (int pid : escaped) ASSERT_TRUE(alive(pid)) << pid;
  ASSERT_TRUE((*child)->process_tree()->terminate());
  EXPECT_EQ((*child)->wait_exit(), 128u + 9u);
  drain.join();
  for (int pid : escaped) EXPECT_TRUE(test::eventually([&] { return !alive(pid); })) << pid;
}

// The keeper is in reach of what it started: killing it ends the whole tree at once, what
// detached from the session included, while the session's owner still holds the tree.
TEST(ProcessTree, KillingTheKeeperEndsTheTree) {
  test::TempFolder dir;
  auto request = bash("setsid -f sh -c 'echo $$ > escaped; exec sleep 306'; "
                      "while [ ! -s escaped ]; do sleep 0.01; done; kill -9 $PPID; sleep 300");
  request.cwd = dir.path().string();
  auto child = open_pty_child(request);
  ASSERT_TRUE(child) << child.error().message;
  auto reader = (*child)->take_reader();
  auto owner = (*child)->process_tree();
  std::thread drain([&] { (void)read_all(*reader); });
  EXPECT_EQ((*child)->wait_exit(), 128u + 9u) << "the keeper's own end";
  drain.join();
  ASSERT_EQ(pids_in(dir.path() / "escaped").size(), 1u);
  int const escaped = pids_in(dir.path() / "escaped")[0];
  EXPECT_TRUE(test::eventually([&] { return !alive(escaped); }));
  EXPECT_TRUE(owner) << "still held";
}

TEST(ProcessTree, DroppingTheLastOwnerKillsWhatIsLeft) {
  test::TempFolder dir;
  // The orphan ignores the hang-up its session gets when the shell ends, as a daemon would.
  auto request = bash("(trap '' HUP; sleep 303 & echo $! > orphan); exit 0");
  request.cwd = dir.path().string();
  auto child = open_pty_child(request);
  ASSERT_TRUE(child) << child.error().message;
  auto reader = (*child)->take_reader();
  auto owner = (*child)->process_tree();  // as a session holds it
  std::thread drain([&] { (void)read_all(*reader); });
  EXPECT_EQ((*child)->wait_exit(), 0u);
  drain.join();
  ASSERT_TRUE(test::eventually([&] { return pids_in(dir.path() / "orphan").size() == 1; }));
  int const orphan = pids_in(dir.path() / "orphan")[0];
  EXPECT_TRUE(alive(orphan)) << "the shell has ended, the orphan it left runs on";
  owner.reset();  // the last owner of the tree
  EXPECT_TRUE(test::eventually([&] { return !alive(orphan); }));
}

}  // namespace
}  // namespace norvel::platform
