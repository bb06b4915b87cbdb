#include "builtin_tools/image_tools/timings.hpp"

#include "platform/process_info.hpp"

#include <mutex>

namespace norvel::tools {
namespace {

struct Guarded {
  std::mutex mutex;
  ImageToolTimings value;
  ThreadCpuClock clock;
};

Guarded& guarded() {
  static Guarded g;
  return g;
}

}  // namespace

ImageToolTimings image_tool_timings() {
  std::lock_guard lock(guarded().mutex);
  return guarded().value;
}

void set_image_tool_timings(ImageToolTimings timings) {
  std::lock_guard lock(guarded().mutex);
  guarded().value = timings;
}

ThreadCpuClock decode_cpu_clock() {
  std::lock_guard lock(guarded().mutex);
  if (guarded().clock) return guarded().clock;
  return [] { return platform::current_thread_cpu_time(); };
}

void set_decode_cpu_clock(ThreadCpuClock clock) {
  std::lock_guard lock(guarded().mutex);
  guarded().clock = std::move(clock);
}

}  // namespace norvel::tools
