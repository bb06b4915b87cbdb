// How many of the platform's tool calls run at once, and how many wait their turn.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace norvel::cloud {
struct CallLimits;
}

namespace norvel::cloud::detail {

// Calls beyond the running limits wait in arrival order; beyond the waiting limits they are
// dropped, and the requester's own time limit answers them. The RPC loop itself never waits
// here, so pings and the other methods are served whatever the tools are doing.
class CallGate {
 public:
  struct Call {
    std::string payload;
    std::optional<std::string> reply;
    std::size_t bytes() const { return payload.size() + (reply ? reply->size() : 0); }
  };
  enum class Admit {
    run,      // start it now
    queued,   // finished() hands it out later
    dropped,  // a drop while earlier ones were dropped too
    dropping, // the first drop since the queue last had room
  };

  explicit CallGate(CallLimits const& limits);

  Admit admit(Call& call);
  // A call admitted to run has ended; yields the waiting calls that may start now.
  std::vector<Call> finished(std::size_t bytes);

 private:
  bool fits_running(std::size_t bytes) const;

  std::size_t max_running_;
  std::size_t max_running_bytes_;
  std::size_t max_waiting_;
  std::size_t max_waiting_bytes_;

  std::mutex mutex_;
  std::size_t running_ = 0;
  std::size_t running_bytes_ = 0;
  std::deque<Call> waiting_;
  std::size_t waiting_bytes_ = 0;
  bool dropping_ = false;
};

}  // namespace norvel::cloud::detail
