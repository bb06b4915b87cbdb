// The system calls a confined shell and everything it starts may not make: tracing a process
// (ptrace), reading or writing another process's memory (process_vm_readv, process_vm_writev),
// and pushing input into a terminal (the TIOCSTI ioctl), which its own shell would read once the
// command has ended. The shell itself is not dumpable, which already keeps the user's other
// processes out of it; this keeps the confined programs from tracing one another as well. No
// dependencies, so that the sandbox's start helper has it.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace norvel::platform::trace_filter {

// The calls' numbers in one system-call table of the kernel.
struct Table {
  std::uint32_t arch;  // as seccomp names it
  std::uint32_t ptrace, vm_read, vm_write, ioctl;
};

#if defined(__x86_64__)
inline constexpr Table kNative{AUDIT_ARCH_X86_64, 101, 310, 311, 16};
// 32-bit programs, which a 64-bit kernel runs as well.
inline constexpr Table kCompat{AUDIT_ARCH_I386, 26, 347, 348, 54};
// The x32 table shares the native arch and sets this bit in every number; nothing here is built
// for it, so all of it is refused rather than listed call by call.
inline constexpr std::uint32_t kOtherTableBit = 0x40000000;
#elif defined(__aarch64__)
inline constexpr Table kNative{AUDIT_ARCH_AARCH64, 117, 270, 271, 29};
inline constexpr Table kCompat{AUDIT_ARCH_ARM, 26, 376, 377, 54};
inline constexpr std::uint32_t kOtherTableBit = 0;
#else
#define NORVEL_TRACE_FILTER_UNKNOWN_ARCH 1
#endif

inline constexpr std::uint32_t kTiocsti = 0x5412;

#ifndef NORVEL_TRACE_FILTER_UNKNOWN_ARCH
namespace detail {

enum Label : std::uint8_t { kNext, kCompatTable, kIoctl, kAllow, kDeny, kLabels };

// A filter written top to bottom with forward jumps to labels, placed once it is complete.
struct Writer {
  static constexpr unsigned kMax = 32;
  sock_filter code[kMax]{};
  Label jt[kMax]{}, jf[kMax]{};
  unsigned at_label[kLabels]{};
  unsigned size = 0;

  void stmt(std::uint16_t op, std::uint32_t k) {
    code[size] = BPF_STMT(op, k);
    jt[size] = jf[size] = kNext;
    ++size;
  }
  void jump(std::uint16_t op, std::uint32_t k, Label yes, Label no) {
    code[size] = BPF_JUMP(BPF_JMP | op | BPF_K, k, 0, 0);
    jt[size] = yes;
    jf[size] = no;
    ++size;
  }
  void label(Label l) { at_label[l] = size; }
  // Jumps are relative to the next instruction.
  void place() {
    for (unsigned i = 0; i < size; ++i) {
      if (BPF_CLASS(code[i].code) != BPF_JMP) continue;
      if (jt[i] != kNext) code[i].jt = static_cast<std::uint8_t>(at_label[jt[i]] - i - 1);
      if (jf[i] != kNext) code[i].jf = static_cast<std::uint8_t>(at_label[jf[i]] - i - 1);
    }
  }
  // The number is loaded; its table's refused calls go to kDeny, an ioctl to kIoctl.
  void calls(Table const& t) {
    jump(BPF_JEQ, t.ptrace, kDeny, kNext);
    jump(BPF_JEQ, t.vm_read, kDeny, kNext);
    jump(BPF_JEQ, t.vm_write, kDeny, kNext);
    jump(BPF_JEQ, t.ioctl, kIoctl, kAllow);
  }
};

inline constexpr std::uint32_t kNr = offsetof(seccomp_data, nr);
inline constexpr std::uint32_t kArch = offsetof(seccomp_data, arch);
// The command of an ioctl is an unsigned int: the low half of its second argument.
inline constexpr std::uint32_t kIoctlCommand = offsetof(seccomp_data, args) + sizeof(std::uint64_t)
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
                                               + sizeof(std::uint32_t)
#endif
    ;

}  // namespace detail

// The filter's instructions, for installing and for tests that run it.
struct Filter {
  sock_filter code[detail::Writer::kMax];
  unsigned short size;
};

inline Filter build() noexcept {
  using namespace detail;
  Writer w;
  w.stmt(BPF_LD | BPF_W | BPF_ABS, kArch);
  w.jump(BPF_JEQ, kNative.arch, kNext, kCompatTable);
  w.stmt(BPF_LD | BPF_W | BPF_ABS, kNr);
  if (kOtherTableBit != 0) w.jump(BPF_JSET, kOtherTableBit, kDeny, kNext);
  w.calls(kNative);
  w.label(kCompatTable);
  // A table this filter does not know: nothing of it is allowed.
  w.jump(BPF_JEQ, kCompat.arch, kNext, kDeny);
  w.stmt(BPF_LD | BPF_W | BPF_ABS, kNr);
  w.calls(kCompat);
  w.label(kIoctl);
  w.stmt(BPF_LD | BPF_W | BPF_ABS, kIoctlCommand);
  w.jump(BPF_JEQ, kTiocsti, kDeny, kAllow);
  w.label(kAllow);
  w.stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  w.label(kDeny);
  w.stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA));
  w.place();
  Filter f{};
  for (unsigned i = 0; i < w.size; ++i) f.code[i] = w.code[i];
  f.size = static_cast<unsigned short>(w.size);
  return f;
}
#endif

// Installs the filter on the calling thread, inherited by every process it starts; the caller has
// set no_new_privs. 0, or the errno of the refusal (ENOSYS on a processor it does not know).
inline int deny_tracing() noexcept {
#ifdef NORVEL_TRACE_FILTER_UNKNOWN_ARCH
  return ENOSYS;
#else
  Filter f = build();
  sock_fprog const program{f.size, f.code};
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0) return errno;
  return 0;
#endif
}

}  // namespace norvel::platform::trace_filter
