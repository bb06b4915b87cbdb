// Every duration the terminal sessions wait for, in one place so tests can shorten them.
#pragma once

#include <chrono>

namespace norvel::terminal {

using namespace std::chrono_literals;

struct TerminalTiming {
  using Duration = std::chrono::steady_clock::duration;

  // Running one command.
  Duration command_wait = 55s;
  Duration command_poll = 100ms;
  Duration reply_limit = 2s;  // a status or snapshot request
  Duration stream_interval = 2000ms;
  Duration file_pause_without_snapshot = 200ms;
  Duration file_pause_without_lines = 100ms;

  // The session actor.
  Duration quiet_before_decision = 100ms;
  Duration first_prompt_limit = 10s;
  Duration first_prompt_poll = 50ms;
  Duration actor_tick = 200ms;
  Duration completion_quiet = 200ms;

  // Sending input.
  Duration input_wait = 55s;
  Duration input_poll = 200ms;
  Duration input_settle = 3000ms;
  Duration input_file_pause = 200ms;

  // The watchdog and the platform requests.
  Duration watch_tick = 5s;
  Duration report_refresh = 30s;  // a report older than 29 whole seconds is renewed
  Duration reminder_gap = 60s;
  Duration http_limit = 15s;

  // Temporary command scripts older than this are removed.
  std::chrono::system_clock::duration stale_script_age = 24h;
  // Finished sessions' output files are looked at for removal at most this often (and whenever
  // the total cap needs room).
  Duration output_sweep_gap = 10min;
};

}  // namespace norvel::terminal
