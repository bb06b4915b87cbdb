// A command with the user's own powers against the processes above it: it may try to trace its
// shell, the keeper and the program, open their memory, read or write it, or take their
// descriptors. Root can do all of that to any process, so the cases run as an ordinary user.
#include "integration/terminal/session_fixture.hpp"
#include "platform/private_memory.hpp"
#include "support/ordinary_user.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace norvel::terminal {
namespace {

using e2e::PatientSessionTest;

// Walks up from its parent through every process of its own user, past the first argv[1] of them
// (the command's own shell), and tries each way in: a
// ptrace attach (detached again at once), /proc/<pid>/mem for reading and for writing,
// process_vm_readv and process_vm_writev (EPERM when refused; a granted call fails on the
// unmapped address instead), and pidfd_getfd. Prints the ancestors it tried and every way that
// was open.
constexpr char const* kIntruder = R"PY(
import ctypes, errno, os, sys
libc = ctypes.CDLL(None, use_errno=True)
class Iovec(ctypes.Structure):
    _fields_ = [('base', ctypes.c_void_p), ('len', ctypes.c_size_t)]
def parent(pid):
    with open('/proc/%d/stat' % pid) as f: return int(f.read().rsplit(')', 1)[1].split()[1])
def owner(pid):
    with open('/proc/%d/status' % pid) as f:
        return int(next(l for l in f if l.startswith('Uid:')).split()[1])
buffer = ctypes.create_string_buffer(8)
local = Iovec(ctypes.cast(buffer, ctypes.c_void_p), 8)
remote = Iovec(ctypes.c_void_p(8), 8)
tried, open_ways = [], []
pid = os.getppid()
for _ in range(int(sys.argv[1])): pid = parent(pid)
while pid > 1 and owner(pid) == os.getuid():
    tried.append(pid)
    if libc.ptrace(16, pid, None, None) == 0:
        open_ways.append('ptrace %d' % pid)
        os.waitpid(pid, 0x40000000)  # __WALL: the stop the attach causes
        libc.ptrace(17, pid, None, None)
    for mode in ('rb', 'r+b'):
        try:
            open('/proc/%d/mem' % pid, mode, 0).close()
            open_ways.append('mem %s %d' % (mode, pid))
        except OSError: pass
    for name in ('process_vm_readv', 'process_vm_writev'):
        if getattr(libc, name)(pid, ctypes.byref(local), 1, ctypes.byref(remote), 1, 0) >= 0 \
                or ctypes.get_errno() != errno.EPERM:
            open_ways.append('%s %d' % (name, pid))
    try:
        handle = os.pidfd_open(pid)
        if libc.syscall(438, handle, 0, 0) >= 0: open_ways.append('pidfd_getfd %d' % pid)
        os.close(handle)
    except OSError: pass
    pid = parent(pid)
print('tried=' + ' '.join(map(str, tried)))
print('open=' + '; '.join(open_ways))
)PY";

// The session's shell, the keeper and the program are out of the command's reach on every path
// the typed command takes; the reply comes when the command ends, with its own status and its
// later output.
TEST_F(PatientSessionTest, NothingAboveTheCommandCanBeTracedOrHaveItsMemoryOpened) {
  if (::geteuid() == 0 && !test::inner_ordinary_run())
    GTEST_SKIP() << "run as an ordinary user by TheCommandsAncestorsAreOutOfReachOfAnOrdinaryUser";
  ASSERT_TRUE(platform::keep_memory_private()) << "as the program does at its start";
  test::write_file(dir_.path() / "intrude.py", kIntruder);
  for (auto const& c : typed_forms()) {
    RunRequest request;
    // Typed short, the command has a shell of its own above it, which is the command's to trace;
    // otherwise it runs in a subshell of the session's shell, which is not.
    std::string const own = c.last_in_place ? "1" : "0";
    c.apply(request, "python3 intrude.py " + own + "; echo after-the-intrusion; exit 7");
    request.cwd = work_dir();
    auto result = f_.run(f_.manager()->execute_command(request));
    ASSERT_TRUE(result) << result.error().display();
    f_.track(result->session_id);
    EXPECT_EQ(result->status, "Completed") << c.name;
    EXPECT_EQ(result->exit_code, 7) << c.name;
    EXPECT_TRUE(result->output.ends_with("\nopen=\nafter-the-intrusion")) << c.name << "\n" << result->output;
    // The walk went as far as the program itself.
    std::string const program = " " + std::to_string(::getpid());
    auto const tried = result->output.find("tried=");
    ASSERT_NE(tried, std::string::npos) << result->output;
    std::string const line = " " + result->output.substr(tried + 6, result->output.find('\n', tried) - tried - 6) + " ";
    EXPECT_NE(line.find(program + " "), std::string::npos) << c.name << ": " << line;
  }
}

TEST(SessionTraceTest, TheCommandsAncestorsAreOutOfReachOfAnOrdinaryUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "an ordinary user runs the case itself";
  auto run = test::as_ordinary_user("PatientSessionTest.NothingAboveTheCommandCanBeTracedOrHaveItsMemoryOpened");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, 0) << run->output;
  EXPECT_NE(run->output.find("[  PASSED  ] 1 test."), std::string::npos) << run->output;
}

}  // namespace
}  // namespace norvel::terminal
