// Every wait of the runtime set-up and installation, in one place so tests can shorten them.
#pragma once

#include <chrono>
#include <cstdint>

namespace norvel::runtimes {

struct Timing {
  std::chrono::milliseconds before_first_events{800};   // set-up window open, before the initial records
  std::chrono::milliseconds after_first_events{100};
  std::chrono::milliseconds before_window_changes{1500};  // installation over, before closing/showing
  // One source: its archive's download whole (and the publisher's checksum list, on its own).
  std::chrono::milliseconds download_limit{300'000};
  // A source that sends fewer bytes than this in a window gives way to the next, so a mirror that
  // sends a byte now and then is left within a minute while a slow but steady line still finishes.
  uint64_t download_min_bytes{64 * 1024};
  std::chrono::milliseconds download_rate_window{30'000};
  // A source that sends nothing for this long (no head, no byte of the body) is given up and the
  // next one tried; uv's own downloads of Python get the same limit.
  std::chrono::milliseconds download_idle_limit{30'000};
  std::chrono::milliseconds uv_attempt_limit{120'000};    // one `uv python install` source
  // After a timed-out uv is killed, how long its stderr reader may take to see the end; a
  // process uv started can hold the stream open.
  std::chrono::milliseconds reader_grace{5'000};
  // The start-up gate's Python probe; a Python that has not answered by then is not usable.
  std::chrono::milliseconds python_probe_limit{10'000};
  // From the start of the set-up to main coming up; the installation goes on behind it.
  std::chrono::milliseconds setup_limit{40'000};
};

}  // namespace norvel::runtimes
