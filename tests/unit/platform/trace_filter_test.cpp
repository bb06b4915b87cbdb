// The filter a confined shell runs under, installed in a child of its own: each call it is to
// refuse, in every system-call table the processor offers, and the calls next to them it is to
// let through.
#include "platform/linux/sandbox/trace_filter.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace norvel::platform {
namespace {

struct Call {
  std::string name;
  // In the filtered child: 0 when the call went through, else its errno.
  std::function<int(pid_t parent, int terminal)> make;
  int expected;
};

int result(long rc) {
  return rc < 0 ? errno : 0;
}

#if defined(__x86_64__)
// A call through the 32-bit table: the kernel gives the error as a negative result.
long call_i386(long nr, long a = 0, long b = 0, long c = 0) {
  long rc;
  asm volatile("int $0x80" : "=a"(rc) : "a"(nr), "b"(a), "c"(b), "d"(c) : "memory");
  return rc;
}
int result_i386(long rc) {
  return rc < 0 && rc > -4096 ? static_cast<int>(-rc) : 0;
}

// Whether this kernel runs 32-bit calls at all (it may be built or booted without them).
bool runs_i386_calls() {
  pid_t const child = ::fork();
  if (child == 0) {
    ::signal(SIGSEGV, SIG_DFL);  // where they are not run, the call faults
    ::_exit(call_i386(20) == ::getpid() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
#endif

std::vector<Call> calls() {
  std::vector<Call> out = {
      {"ptrace attach",
       [](pid_t parent, int) { return result(::ptrace(PTRACE_ATTACH, parent, nullptr, nullptr)); },
       EPERM},
      {"ptrace traceme",
       [](pid_t, int) { return result(::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr)); }, EPERM},
      {"process_vm_readv",
       [](pid_t parent, int) {
         char here[8], there[8] = {};
         iovec local{here, sizeof here}, remote{there, sizeof there};
         return result(::process_vm_readv(parent, &local, 1, &remote, 1, 0));
       },
       EPERM},
      {"process_vm_writev",
       [](pid_t parent, int) {
         char here[8] = {}, there[8];
         iovec local{here, sizeof here}, remote{there, sizeof there};
         return result(::process_vm_writev(parent, &local, 1, &remote, 1, 0));
       },
       EPERM},
      {"TIOCSTI",
       [](pid_t, int terminal) {
         char const c = 'x';
         return result(::ioctl(terminal, TIOCSTI, &c));
       },
       EPERM},
      {"TIOCGWINSZ, another ioctl",
       [](pid_t, int terminal) {
         winsize size{};
         return result(::ioctl(terminal, TIOCGWINSZ, &size));
       },
       0},
      {"getppid", [](pid_t, int) { return result(::getppid()); }, 0},
      {"kill with no signal", [](pid_t parent, int) { return result(::kill(parent, 0)); }, 0},
  };
#if defined(__x86_64__)
  // The x32 table: refused whole, whatever the kernel would make of it.
  out.push_back(
      {"x32 getpid", [](pid_t, int) { return result(::syscall(0x40000000 | 39)); }, EPERM});
#endif
#if defined(__x86_64__)
  if (!runs_i386_calls()) return out;
  out.push_back(
      {"32-bit ptrace attach",
       [](pid_t parent, int) { return result_i386(call_i386(26, PTRACE_ATTACH, parent)); }, EPERM});
  out.push_back({"32-bit TIOCSTI",
                 [](pid_t, int terminal) {
                   static char const c = 'x';
                   // The byte's address fits 32 bits: it is in the program's static data.
                   return result_i386(call_i386(54, terminal, TIOCSTI, reinterpret_cast<long>(&c)));
                 },
                 EPERM});
  out.push_back({"32-bit getpid", [](pid_t, int) { return result_i386(call_i386(20)); }, 0});
#endif
  return out;
}

TEST(TraceFilter, RefusesTracingAndTypingIntoTerminalsAndNothingNextToThem) {
  int const master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int const terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  pid_t const parent = ::getpid();
  for (auto const& c : calls()) {
    SCOPED_TRACE(c.name);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t const child = ::fork();
    if (child == 0) {
      int got = -1;
      // The terminal the child controls, so that TIOCSTI would be its to use.
      if (::setsid() > 0 && ::ioctl(terminal, TIOCSCTTY, 0) == 0 &&
          ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && trace_filter::deny_tracing() == 0)
        got = c.make(parent, terminal);
      (void)!::write(report[1], &got, sizeof got);
      ::_exit(0);
    }
    ::close(report[1]);
    int got = -2;
    EXPECT_EQ(::read(report[0], &got, sizeof got), static_cast<ssize_t>(sizeof got));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(got, c.expected) << (got > 0 ? std::string(std::strerror(got)) : std::to_string(got));
  }
  // Nothing was typed into the terminal.
  int pending = -1;
  ASSERT_EQ(::ioctl(terminal, FIONREAD, &pending), 0);
  EXPECT_EQ(pending, 0);
  ::close(master);
  ::close(terminal);
}

}  // namespace
}  // namespace norvel::platform
