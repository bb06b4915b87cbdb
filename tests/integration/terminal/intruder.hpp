// A command that tries every way into the processes above it; shared by the normal and the
// sandboxed sessions' tests.
#pragma once

namespace norvel::terminal::e2e {

// Walks up from its parent through every process of its own user, past the first argv[1] of them
// (the command's own shell), and tries each way in: a ptrace attach (detached again at once),
// /proc/<pid>/mem for reading and for writing, process_vm_readv and process_vm_writev (EPERM
// when refused; a granted call fails on the unmapped address instead), and pidfd_getfd. Prints
// the ancestors it tried and every way that was open.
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

}  // namespace norvel::terminal::e2e
