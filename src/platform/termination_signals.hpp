// The requests to end the process that the desktop session and service managers send (SIGTERM,
// SIGINT, SIGHUP), delivered to ordinary code on a thread of their own.
#pragma once

#include "common/result.hpp"

#include <functional>
#include <memory>
#include <string_view>

namespace norvel::platform {

class TerminationSignals {
 public:
  using Handler = std::function<void(std::string_view signal_name)>;

  // From now until the watcher goes, each of the three signals calls `on_signal` with its name
  // ("SIGTERM", "SIGINT", "SIGHUP") on the watcher's thread instead of ending the process. One
  // watcher at a time; child processes start with the default handling.
  static Result<std::unique_ptr<TerminationSignals>> watch(Handler on_signal);

  // Restores the default handling and joins the thread; no call is made afterwards.
  virtual ~TerminationSignals() = default;

 protected:
  TerminationSignals() = default;
};

}  // namespace norvel::platform
