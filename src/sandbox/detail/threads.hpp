// Detached threads whose failure to start is a value, named when a name is given.
#pragma once

#include "common/result.hpp"
#include "platform/thread_name.hpp"

#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace norvel::sandbox::detail {

// The system's reason when the thread cannot be started.
template <class F>
Result<void> start_detached(std::string name, F body) {
  try {
    std::thread([name = std::move(name), body = std::move(body)]() mutable {
      if (!name.empty()) platform::set_current_thread_name(name);
      body();
    }).detach();
  } catch (std::system_error const& e) {
    return fail(e.code().message());
  }
  return ok();
}

}  // namespace norvel::sandbox::detail
