// The error events of refused and failed links, gathered: each one becomes a warning the user has
// to close, so a burst of bad links gives one notice rather than a stack of them.
#pragma once

#include "common/json_writer.hpp"
#include "runtime/clock.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace norvel::deeplink {

class DeepLinkHost;

struct NoticeLimits {
  // After an event has gone out, the next ones wait this long and then go out as one.
  std::chrono::milliseconds gather{10'000};
  // The most messages a gathered event spells out; the rest are counted.
  std::size_t listed = 5;
};

// Held in a shared_ptr: the task that sends a gathered event shares it.
class RefusalNotices : public std::enable_shared_from_this<RefusalNotices> {
 public:
  // `payload` is the error event {"action", "code", "message", "raw_url"}. It goes out at once
  // when nothing went out within the last `limits.gather`; otherwise it is kept, and when that
  // time is up everything kept goes out as one event: a single kept event unchanged, several as
  // one whose message counts them and lists the first few.
  void report(std::shared_ptr<DeepLinkHost> host, runtime::Clock& clock, NoticeLimits limits,
              common::OrderedJson payload);

 private:
  struct Kept {
    std::vector<common::OrderedJson> listed;  // the first ones, in order
    std::size_t count = 0;
  };
  void send_kept(DeepLinkHost& host, runtime::Clock& clock, NoticeLimits limits);

  std::mutex mutex_;
  std::optional<runtime::Clock::SteadyTime> quiet_until_;
  Kept kept_;
  bool sending_ = false;  // a task will send what is kept
};

// Sends one error event; a failure to send is only logged.
void send_error_event(DeepLinkHost& host, common::OrderedJson const& payload);

}  // namespace norvel::deeplink
