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
//
// Small and large requests go through lanes of their own, each with its own running and waiting
// bounds: a large call that keeps its place for long (its server stopped reading) holds only
// the large lane, and small calls go on beside it.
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

  // True when a call of `bytes` takes the large lane.
  bool large(std::size_t bytes) const { return bytes > large_call_bytes_; }
  Admit admit(Call& call);
  // A call admitted to run has ended; yields the waiting calls of its lane that may start now.
  std::vector<Call> finished(std::size_t bytes);

 private:
  struct Lane {
    Lane(std::size_t most_running, std::size_t most_running_bytes, std::size_t most_waiting,
         std::size_t most_waiting_bytes)
        : max_running(most_running),
          max_running_bytes(most_running_bytes),
          max_waiting(most_waiting),
          max_waiting_bytes(most_waiting_bytes) {}
    std::size_t max_running;
    std::size_t max_running_bytes;
    std::size_t max_waiting;
    std::size_t max_waiting_bytes;

    std::size_t running = 0;
    std::size_t running_bytes = 0;
    std::deque<Call> waiting;
    std::size_t waiting_bytes = 0;
    bool dropping = false;

    bool fits_running(std::size_t bytes) const;
    Admit admit(Call& call);
    std::vector<Call> finished(std::size_t bytes);
  };

  std::size_t large_call_bytes_;
  std::mutex mutex_;
  Lane small_;
  Lane large_;
};

}  // namespace norvel::cloud::detail
