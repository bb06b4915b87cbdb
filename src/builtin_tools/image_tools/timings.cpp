#include "builtin_tools/image_tools/timings.hpp"

#include <mutex>

namespace norvel::tools {
namespace {

struct Guarded {
  std::mutex mutex;
  ImageToolTimings value;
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

}  // namespace norvel::tools
