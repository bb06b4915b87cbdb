// A session's state as its actor judges it, and the snapshot it answers with.
#pragma once

#include "ht_integration/pty_backend/prompt_detector.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvel::terminal {

struct SessionStatus {
  enum class Kind { Running, WaitingInput, Completed, Exited };
  Kind kind = Kind::Running;
  std::optional<PromptInfo> prompt;  // WaitingInput only
  int exit_code = -1;                // Completed: the command's own status; -1 when unknown

  static SessionStatus running() { return {Kind::Running, std::nullopt}; }
  static SessionStatus completed(int exit_code) { return {Kind::Completed, std::nullopt, exit_code}; }
  static SessionStatus exited() { return {Kind::Exited, std::nullopt}; }
  static SessionStatus waiting(PromptInfo p) { return {Kind::WaitingInput, std::move(p)}; }

  bool ended() const { return kind == Kind::Completed || kind == Kind::Exited; }
  // What a finished reply reports as the exit code: the command's status once it has
  // completed, -1 for a shell that is gone (its command's status is not known) or while the
  // command runs or waits.
  int reported_exit_code() const { return kind == Kind::Completed ? exit_code : -1; }
  // "Running", "WaitingInput(Password): Password:", "Completed", "Exited".
  std::string display() const;
  bool operator==(SessionStatus const&) const = default;
};

enum class SpecialKey { CtrlC, CtrlD, CtrlZ, Enter, Tab };

// The bytes a terminal receives for the key. Enter is a carriage return, what a terminal's own
// Enter key sends: the line discipline turns it into the end of the line.
std::string_view special_key_bytes_of(SpecialKey key);

struct StatusSnapshot {
  SessionStatus status;
  std::string output;  // the last lines of the output within 5000 characters
  std::uint64_t lines = 0;
  std::uint64_t generation = 0;
  std::uint64_t idle_ms = 0;
  bool has_new_output = false;
  // Where the command's output begins and ends in the session's output file (byte offsets).
  std::uint64_t output_start = 0;
  std::uint64_t output_end = 0;
  // The lines of the whole output file as its writer counted them; none when a write failed.
  std::optional<std::uint64_t> file_lines = std::nullopt;
  // The output file was cut at this cap (0: not cut); the output goes on in `output` only.
  std::uint64_t file_cut_at = 0;
};

}  // namespace norvel::terminal
