// Names of threads as the system's tools (ps, top, debuggers) show them.
#pragma once

#include <string>
#include <string_view>

namespace norvel::platform {

// The system keeps at most 15 bytes of a thread's name.
inline constexpr std::size_t kMaxThreadNameBytes = 15;

// `name` cut to the bytes the system keeps, never in the middle of a UTF-8 sequence.
std::string cut_thread_name(std::string_view name);

// Names the calling thread (cut as above). Failures are ignored: a name is a diagnostic aid.
void set_current_thread_name(std::string_view name);

// The calling thread's name as the system has it.
std::string current_thread_name();

}  // namespace norvel::platform
