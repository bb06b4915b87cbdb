/*
 * Answers questions about the running process and its threads, and runs a function on a thread
 * with a chosen stack size. That last call blocks until the function returns, handing name and
 * body over through a heap object.
 */
#include "platform/process_info.hpp"

#include "platform/thread_name.hpp"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <system_error>

namespace norvel::platform {

Result<std::filesystem::path> current_exe_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return os_error(ec);
  return path;
}

unsigned long current_pid() { return static_cast<unsigned long>(::getpid()); }

bool process_exists(unsigned long pid) {
  // kill gives 0 and negative numbers a wider meaning: 0 is the caller's process group, and
  // 4294967295 would turn into -1, every process it may signal.
  if (pid == 0 || pid > static_cast<unsigned long>(std::numeric_limits<pid_t>::max())) return false;
  // EPERM: it exists but belongs to someone else.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::chrono::nanoseconds current_thread_cpu_time() {
  timespec ts{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return std::chrono::nanoseconds(0);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

namespace {

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* arg) {
  // Takes ownership first, so the object is freed when the body is done.
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  set_current_thread_name(start->name);
  start->body();
  return nullptr;
}

}  // namespace

Result<void> run_on_thread_with_stack(std::string const& name, std::size_t stack_bytes,
                                      std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return os_error(rc);
  std::unique_ptr<pthread_attr_t, int (*)(pthread_attr_t*)> attr_guard(&attr, pthread_attr_destroy);
  if (int rc = pthread_attr_setstacksize(&attr, stack_bytes); rc != 0) return os_error(rc);
  auto start = std::make_unique<ThreadStart>(ThreadStart{name, std::move(body)});
  pthread_t thread;
  // On failure no thread started, and `start` still frees the object.
  if (int rc = pthread_create(&thread, &attr, thread_main, start.get()); rc != 0) return os_error(rc);
  start.release();  // the thread owns it now
  // Waiting here lets the body use the caller's locals.
  if (int rc = pthread_join(thread, nullptr); rc != 0) return os_error(rc);
  return ok();
}

}  // namespace norvel::platform
