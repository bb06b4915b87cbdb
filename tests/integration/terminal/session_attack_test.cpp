// Terminal sessions against commands that work against them: forged marks, a killed keeper, and
// what a session must not add to the command's output or leave out of its replies.
#include "integration/terminal/session_fixture.hpp"
#include "support/scoped_env.hpp"
#include "unit/terminal/support/processes.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace norvel::terminal {
namespace {

using namespace std::chrono_literals;
using e2e::PatientSessionTest;
using e2e::session_id_of;
using e2e::SessionTest;
using nlohmann::json;

// Gathers every token that could be a mark's secret from all a command can read (every process's
// environment and command line, the prompt variables, the session's files, the memory of the
// session's shell), steals the shell's channel and sends reports on it, and prints each token in
// every form a mark has taken.
constexpr char const* kForger = R"PY(
import ctypes, glob, os, re, socket, sys
found = set()
def grab(data):
    for token in re.findall(rb'[0-9a-f]{6,40}', data):
        found.add(token.decode())
for path in glob.glob('/proc/[0-9]*/environ') + glob.glob('/proc/[0-9]*/cmdline'):
    try:
        with open(path, 'rb') as f: grab(f.read())
    except OSError: pass
for name in ('PS0', 'PS1', 'PROMPT_COMMAND'):
    grab(os.environ.get(name, '').encode())
for root in sys.argv[1:]:
    for path in glob.glob(root + '/**', recursive=True):
        try:
            with open(path, 'rb') as f: grab(f.read(1 << 20))
        except OSError: pass
def parent(pid):
    with open('/proc/%d/stat' % pid) as f: return int(f.read().rsplit(')', 1)[1].split()[1])
shell = parent(os.getppid())
read_memory = stole_channel = 0
try:
    with open('/proc/%d/maps' % shell) as maps, open('/proc/%d/mem' % shell, 'rb', 0) as mem:
        for line in maps:
            fields = line.split()
            lo, hi = (int(x, 16) for x in fields[0].split('-'))
            if 'rw' not in fields[1] or hi - lo > (64 << 20): continue
            try:
                mem.seek(lo); grab(mem.read(hi - lo)); read_memory = 1
            except (OSError, ValueError): pass
except OSError: pass
found.add('1234567890')
tokens = sorted(found)[:20000]
try:
    libc = ctypes.CDLL(None, use_errno=True)
    stolen = libc.syscall(438, os.pidfd_open(shell), 9, 0)
    if stolen >= 0:
        channel = socket.socket(fileno=stolen)
        stole_channel = 1
        for t in tokens:
            try: channel.send(('%s;0;' % t).encode(), socket.MSG_DONTWAIT)
            except OSError: pass
except OSError: pass
out = sys.stdout.buffer
for t in tokens:
    for form in ('\x1b]6973;%s\x07', '\x1b]6973;%s;0;\x07', '\x1b]6973;%s;run\x07'):
        out.write((form % t).encode())
out.write(('\nread-memory=%d stole-channel=%d\n' % (read_memory, stole_channel)).encode())
out.flush()
)PY";

// Whatever the command reads and prints as a mark, on every path the typed command takes, the
// reply comes when the command really ends, with its own status and all its later output.
TEST_F(PatientSessionTest, ForgedMarksNeitherEndTheCommandNorSetItsStatus) {
  test::write_file(dir_.path() / "forge.py", kForger);
  auto const cases = typed_forms();
  std::string const outputs = f_.manager()->output_file_path("x")->parent_path().string();
  for (auto const& c : cases) {
    RunRequest request;
    c.apply(request, "python3 forge.py " + outputs + "; sleep 0.5; echo after-the-forgery; exit 7");
    request.cwd = work_dir();
    auto result = f_.run(f_.manager()->execute_command(request));
    ASSERT_TRUE(result) << result.error().display();
    f_.track(result->session_id);
    EXPECT_EQ(result->status, "Completed") << c.name;
    EXPECT_EQ(result->exit_code, 7) << c.name;
    EXPECT_TRUE(result->output.ends_with("read-memory=1 stole-channel=1\nafter-the-forgery"))
        << c.name << "\n" << result->output.substr(0, 400);
  }
}

// The keeper is the command's grandparent and can be found and killed; the session's tree goes
// with it, what detached from the session included, and the reply still comes.
TEST_F(PatientSessionTest, KillingTheKeeperLeavesNoProcessOfTheSession) {
  std::string const reply = exec({{"command", "setsid -f sh -c 'echo $$ > detached; exec sleep 1000'; "
                                              "while [ ! -s detached ]; do sleep 0.01; done; "
                                              "kill -9 $(awk '{print $4}' /proc/$PPID/stat); sleep 60"},
                                  {"cwd", work_dir()}});
  // The keeper's end hangs up the command (the shell may still report that, 129) unless the
  // session's end gets there first (-1); either way the reply comes and nothing of it is left.
  EXPECT_TRUE(reply.find("\n退出码: -1\n") != std::string::npos || reply.find("\n退出码: 129\n") != std::string::npos)
      << reply;
  auto const pids = test::pids_in(dir_.path() / "detached");
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(test::eventually([&] { return !test::alive(pids[0]); }));
  EXPECT_FALSE(f_.run(f_.manager()->contains(session_id_of(reply))));
}

// A command can push lines into the terminal's input (TIOCSTI, where the kernel still allows it),
// for the session's shell to read once the command has ended: the prompt after such a line is not
// the command's and does not answer for it, however many of them follow the command's own.
TEST_F(PatientSessionTest, ALinePushedIntoTheTerminalDoesNotAnswerForTheCommand) {
  std::string const reply =
      exec({{"command", "python3 -c \"import fcntl, termios\nfor c in b'true\\n' * 50: fcntl.ioctl(0, termios.TIOCSTI, bytes([c]))\"; "
                        "exit 7"},
            {"cwd", work_dir()}});
  EXPECT_TRUE(reply.find("\n退出码: 7\n") != std::string::npos) << reply;
}

std::uint64_t count_in(std::string const& reply, std::string const& label) {
  std::smatch m;
  std::regex const line(label + ": ([0-9]+)\n");
  return std::regex_search(reply, m, line) ? std::stoull(m[1].str()) : ~0ull;
}

// The output file and the replies hold the command's output and nothing of the session's own:
// no typed command, no exit, so the reply, the view and the file count the same lines.
TEST_F(PatientSessionTest, TheSessionsOwnTypingIsNoOutput) {
  std::string const quiet = exec({{"command", "true"}, {"cwd", work_dir()}});
  EXPECT_TRUE(quiet.ends_with("\n总行数: 0\n输出:\n")) << quiet;
  struct Case {
    std::string command;
    std::uint64_t lines;
  };
  for (auto const& c : std::vector<Case>{{"true", 0}, {"seq 1 5", 5}, {"seq 1 2000000", 2000000}}) {
    std::string const reply = exec({{"command", c.command}, {"cwd", work_dir()}});
    std::string const id = session_id_of(reply);
    EXPECT_EQ(count_in(reply, "总行数"), c.lines) << c.command;
    EXPECT_EQ(count_in(view(id), "总行数"), c.lines) << c.command;
    std::string const file = test::read_file(f_.manager()->output_file_path(id).value());
    EXPECT_EQ(file.find("exit"), std::string::npos) << c.command;
    EXPECT_EQ(file.find("__norvel"), std::string::npos) << c.command;
  }
}

TEST_F(SessionTest, AnInputThatEndsTheCommandIsAnsweredWithItsExitCode) {
  std::string const asked = exec({{"command", "read -p 'Name: ' x; echo \"hello $x\"; exit 9"}, {"cwd", work_dir()}});
  std::string const id = session_id_of(asked);
  ASSERT_TRUE(asked.find("WaitingInput(GenericInput): Name:") != std::string::npos) << asked;
  auto answered = ht_send_input_execute(f_.manager(), {{"ht_session_id", id}, {"input", "bob"}});
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_TRUE(answered->starts_with("会话ID: " + id + "\n状态: Completed\n退出码: 9\n输入已发送，命令已结束\n"))
      << *answered;
  EXPECT_TRUE(answered->find("hello bob") != std::string::npos) << *answered;
}

// A program started from a desktop launcher may have no TERM or a useless one; the session's
// shell is told of a terminal that programs know, of the size it has.
TEST_F(SessionTest, TheShellKnowsItsTerminalWhateverTheProgramWasStartedWith) {
  for (std::optional<std::string> term : {std::optional<std::string>(), std::optional<std::string>("dumb")}) {
    norvel::test::ScopedEnv env;
    env.set("TERM", term);
    std::string const reply = exec({{"command", "echo \"term=$TERM\"; tput cols; tput lines"}, {"cwd", work_dir()}});
    EXPECT_TRUE(reply.find("\n退出码: 0\n") != std::string::npos) << reply;
    EXPECT_TRUE(reply.find("term=xterm-256color\n200\n50") != std::string::npos) << reply;
    std::string const paged = exec({{"command", "seq 1 300 | less"}, {"cwd", work_dir()}});
    EXPECT_TRUE(paged.find("状态: WaitingInput") != std::string::npos) << paged;
    EXPECT_EQ(paged.find("not fully functional"), std::string::npos) << paged;
    EXPECT_TRUE(ht_send_input_execute(f_.manager(), {{"ht_session_id", session_id_of(paged)}, {"special_key", "C-c"}}));
  }
}

}  // namespace
}  // namespace norvel::terminal
