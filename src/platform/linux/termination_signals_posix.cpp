// Self-pipe: the handler only writes the signal number, which is all it may safely do.
#include "platform/termination_signals.hpp"

#include "platform/linux/unique_fd.hpp"
#include "platform/thread_name.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace norvel::platform {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
// A signal handler gets no context argument, so it finds the pipe here; -1 means nobody is
// watching.
std::atomic<int> g_write_end{-1};

extern "C" void on_termination_signal(int signo) {
  // The write may change errno, and the interrupted code may be about to read its own value.
  int const saved = errno;
  int fd = g_write_end.load();
  if (fd >= 0) {
    unsigned char byte = static_cast<unsigned char>(signo);
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

std::string_view signal_name(int signo) {
  switch (signo) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
  }
  return "signal";
}

class PosixSignals final : public TerminationSignals {
 public:
  PosixSignals(UniqueFd read_end, UniqueFd write_end, Handler handler)
      : read_(std::move(read_end)), write_(std::move(write_end)), handler_(std::move(handler)) {
    // Stored before the handlers go in, so the first caught signal already has a pipe; it waits
    // there until the thread reads.
    g_write_end.store(write_.get());
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int s : kSignals) ::sigaction(s, &action, nullptr);
    thread_ = std::thread([this] { serve(); });
  }

  // Default actions come back first. Then a 0 byte, which no signal number equals, ends serve(),
  // and the join keeps read_ and handler_ alive until the thread has finished with them.
  ~PosixSignals() override {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int s : kSignals) ::sigaction(s, &action, nullptr);
    unsigned char stop = 0;
    (void)!::write(write_.get(), &stop, 1);
    thread_.join();
    g_write_end.store(-1);
  }

 private:
  void serve() {
    set_current_thread_name("signals");
    for (;;) {
      unsigned char byte = 0;
      ssize_t n = ::read(read_.get(), &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || byte == 0) return;
      // Runs on this thread, not in signal context, so the handler may lock and allocate. Later
      // signals wait in the pipe until it returns.
      handler_(signal_name(byte));
    }
  }

  UniqueFd read_;
  UniqueFd write_;
  Handler handler_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<TerminationSignals>> TerminationSignals::watch(Handler on_signal) {
  // The handlers and the descriptor are process-wide, so a second watcher is refused until the
  // first one's destructor has reset the descriptor.
  if (g_write_end.load() >= 0) return fail("the termination signals are watched already");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return os_error(errno);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  // A full pipe drops a signal instead of blocking the handler; one pending byte is enough.
  if (::fcntl(write_end.get(), F_SETFL, O_NONBLOCK) != 0) return os_error(errno);
  return std::unique_ptr<TerminationSignals>(
      new PosixSignals(std::move(read_end), std::move(write_end), std::move(on_signal)));
}

}  // namespace norvel::platform
