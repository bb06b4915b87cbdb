// Thread names through pthread_setname_np, which refuses names longer than the kernel keeps.
#include "platform/thread_name.hpp"

#include <pthread.h>

namespace norvel::platform {

std::string cut_thread_name(std::string_view name) {
  if (name.size() <= kMaxThreadNameBytes) return std::string(name);
  std::size_t end = kMaxThreadNameBytes;
  // Step back over continuation bytes so the cut lands before a whole sequence.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end));
}

void set_current_thread_name(std::string_view name) {
  std::string cut = cut_thread_name(name);
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_thread_name() {
  char buffer[kMaxThreadNameBytes + 1] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
  return buffer;
}

}  // namespace norvel::platform
